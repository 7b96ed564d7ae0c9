// Paths that name something other than a regular file, for readers that must refuse each
// without opening it (opening a FIFO could block): non_regular_files.cpp, or its Windows twin,
// as CMake chooses.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lum_test {

class NonRegularFiles {
 public:
  // Makes them below folder, each name of ours ending in extension: a folder and, on POSIX, a
  // FIFO that has a writer and the null device.
  NonRegularFiles(const std::filesystem::path& folder, const std::string& extension);
  ~NonRegularFiles();
  NonRegularFiles(const NonRegularFiles&) = delete;
  NonRegularFiles& operator=(const NonRegularFiles&) = delete;

  const std::vector<std::filesystem::path>& Paths() const { return paths_; }

 private:
  std::vector<std::filesystem::path> paths_;
  int fifoWriter_ = -1;
};

}  // namespace lum_test
