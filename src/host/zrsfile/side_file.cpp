/*
 * Turns 16-bit paths into filesystem paths and moves a finished file from a temporary name to its
 * final one. A writer fills and closes the file named by SidePath, then hands it to Publish; after
 * a failure RemoveDatabaseFiles clears the remains. IsSidePath knows leftovers by their name
 * alone, so its pattern must change together with SidePath's format.
 */
#include "host/zrsfile/side_file.h"

#include <regex>
#include <system_error>

#include "host/general/durable_file.h"
#include "host/general/guid.h"
#include "host/general/string_util.h"

namespace zrsfile {

namespace fs = std::filesystem;

fs::path ToFsPath(const std::u16string& path) {
  const std::string utf8 = kstringutil::ToUtf8(path);
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::u16string SidePath(const std::u16string& path) {
  const std::u16string guid = KCGenGUID(KCGenGUID::eCreateModeNew).ToString();
  // Drops the GUID text's first and last characters, leaving the bare 8-4-4-4-12 digits that
  // IsSidePath matches.
  return path + u"." + guid.substr(1, guid.size() - 2) + u".part";
}

bool IsSidePath(const fs::path& path) {
  static const std::regex kSide(
      R"(.+\.[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})"
      R"(\.part(-journal|-wal|-shm)?)");
  const std::u8string name = path.filename().u8string();
  return std::regex_match(std::string(name.begin(), name.end()), kSide);
}

void Publish(const std::u16string& sidePath, const std::u16string& target) {
  const fs::path side = ToFsPath(sidePath);
  const fs::path place = ToFsPath(target);
  std::string error;
  // Synced before the rename, or a power cut could leave the target's name on incomplete content.
  if (!KCGenDurableFile::SyncFile(side, &error)) throw FileError(error);
  std::error_code renamed;
  fs::rename(side, place, renamed);
  if (renamed) {
    throw FileError(place.string() + ": cannot take the place of " + side.string() + ": " +
                    renamed.message());
  }
  // A bare file name has an empty parent path, which stands for the current folder.
  const fs::path folder = place.parent_path().empty() ? fs::path(".") : place.parent_path();
  if (!KCGenDurableFile::SyncFolder(folder, &error)) throw FileError(error);
}

void RemoveDatabaseFiles(const std::u16string& path) noexcept {
  try {
    for (const char16_t* suffix : {u"", u"-journal", u"-wal", u"-shm"}) {
      std::error_code ignored;
      fs::remove(ToFsPath(path + suffix), ignored);
    }
  } catch (...) {
    // Only an allocation can fail here; there is nothing left to clean up with.
  }
}

bool IsEmptyFile(const fs::path& path) {
  std::error_code error;
  // A missing file, a folder or an unreadable size gives false.
  return fs::is_regular_file(path, error) && fs::file_size(path, error) == 0 && !error;
}

}  // namespace zrsfile
