#include "host/general/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Never through a symbolic link: that could make a file wherever the link points.
int OpenLockFile(const std::filesystem::path& path, int flags) {
  return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
}

}  // namespace

KCGenFileLock::~KCGenFileLock() { Release(); }

bool KCGenFileLock::Acquire(const std::filesystem::path& path) {
  // The object has one lock at a time; the old one is gone even when the new one cannot be taken.
  Release();
  const int fd = OpenLockFile(path, O_RDWR | O_CREAT);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

void KCGenFileLock::Release() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
}

bool KCGenFileLock::IsHeld(const std::filesystem::path& path) {
  // A lock taken through another open of the file conflicts even within this process.
  const int fd = OpenLockFile(path, O_RDONLY);
  if (fd < 0) return false;
  // A shared request conflicts with an exclusive holder but not with another probe.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}
