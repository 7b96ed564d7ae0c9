// Where the test servers are: the build's library folder, given to tests as
// LUM_TEST_SERVER_DIR.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace lum_test {

inline std::filesystem::path TestServerPath(const std::string& fileName) {
  const char* dir = std::getenv("LUM_TEST_SERVER_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("LUM_TEST_SERVER_DIR is not set");
  return std::filesystem::path(dir) / fileName;
}

}  // namespace lum_test
