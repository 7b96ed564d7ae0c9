/*
 * Replaces a file by writing and syncing a ".part" file beside it, renaming that over the target
 * and syncing the folder, so that the new bytes are on disk before the name leads to them.
 * Failures are worded by Failed from errno, which must still hold the failing call's reason when
 * it runs.
 */
#include "host/general/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

namespace fs = std::filesystem;

bool Failed(const fs::path& path, std::string* error) {
  if (error != nullptr) *error = path.string() + ": " + std::strerror(errno);
  return false;
}

bool Sync(const fs::path& path, int flags, std::string* error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Failed(path, error);
  const bool synced = ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  // close may change errno, so the reason of fsync is put back for Failed.
  errno = syncError;
  return synced || Failed(path, error);
}

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // A write may take less than it was given: after 4 of 10 bytes, the next round sends the other
    // 6.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool KCGenDurableFile::Replace(const fs::path& path, std::string_view content, std::string* error) {
  fs::path side = path;
  side += ".part";
  const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failed(side, error);
  if (!WriteAll(fd, content) || ::fsync(fd) != 0) {
    Failed(side, error);
    ::close(fd);
    ::unlink(side.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(side.c_str(), path.c_str()) != 0) {
    Failed(path, error);
    ::unlink(side.c_str());
    return false;
  }
  // A bare file name has an empty parent, which open would reject.
  return SyncFolder(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
}

bool KCGenDurableFile::SyncFolder(const fs::path& folder, std::string* error) {
  return Sync(folder, O_RDONLY | O_DIRECTORY, error);
}

bool KCGenDurableFile::SyncFile(const fs::path& file, std::string* error) {
  return Sync(file, O_RDONLY, error);
}
