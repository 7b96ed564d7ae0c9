// The event-data file library's files on disk: 16-bit paths, side files that are published
// whole, and the files that SQLite keeps beside a database.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zrsfile {

// A failed file operation; what() is "<path>: <reason>".
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The same bytes that the general library's file functions use for a 16-bit path.
std::filesystem::path ToFsPath(const std::u16string& path);

// Beside the file, so that the rename which publishes it stays within one file system; a
// fresh name per call keeps two writers of one path apart.
std::u16string SidePath(const std::u16string& path);
// A name that SidePath gives, or one of the files that SQLite keeps beside such a name.
bool IsSidePath(const std::filesystem::path& path);

// Makes the side file's content survive a power cut, renames it over target and makes the
// rename survive too. Throws FileError.
void Publish(const std::u16string& sidePath, const std::u16string& target);

// The database and the rollback journal, WAL and shared-memory files that SQLite may have left
// beside it; what cannot be removed stays.
void RemoveDatabaseFiles(const std::u16string& path) noexcept;

bool IsEmptyFile(const std::filesystem::path& path);

}  // namespace zrsfile
