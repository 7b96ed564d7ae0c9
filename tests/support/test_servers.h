// Where the test servers are: the build's library folder, given to tests as
// LUM_TEST_SERVER_DIR. Tests name a server by its Linux file name; LUM_TEST_SERVER_SUFFIX, when
// set, is the build's own ending in place of ".so" (".dll").
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace lum_test {

inline std::filesystem::path TestServerPath(const std::string& fileName) {
  const char* dir = std::getenv("LUM_TEST_SERVER_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("LUM_TEST_SERVER_DIR is not set");
  const char* suffix = std::getenv("LUM_TEST_SERVER_SUFFIX");
  const std::string linuxSuffix = ".so";
  if (suffix == nullptr || !fileName.ends_with(linuxSuffix)) {
    return std::filesystem::path(dir) / fileName;
  }
  return std::filesystem::path(dir) /
         (fileName.substr(0, fileName.size() - linuxSuffix.size()) + suffix);
}

}  // namespace lum_test
