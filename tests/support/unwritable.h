// Places this process cannot write: unwritable.cpp, or its Windows twin, as CMake chooses.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace lum_test {

// Whether a folder without write permission stops this process from making files in it.
bool ReadOnlyFolderStopsWriting();

// The system's text for a file name longer than a folder entry may be.
std::string NameTooLongReason();

// A file that this process cannot write while this object lives; removable with its folder
// afterwards.
class UnwritableFile {
 public:
  explicit UnwritableFile(std::filesystem::path path);
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The system's text for why writing it fails.
  const std::string& Reason() const { return reason_; }

 private:
  std::filesystem::path path_;
  std::string reason_;
  std::shared_ptr<void> hold_;  // on Windows the open handle that keeps it so
};

}  // namespace lum_test
