// Runs a built program as a user would, and gives back what it printed and its exit code.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace lum_test {

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

inline std::filesystem::path BinaryPath(const std::string& name) {
  const char* dir = std::getenv("LUM_BIN_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("LUM_BIN_DIR is not set");
  return std::filesystem::path(dir) / name;
}

// Single quotes for the shell; the arguments are the tests' own.
inline std::string Quote(const std::string& argument) {
  std::string quoted = "'";
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline CommandResult Run(const std::string& commandLine) {
  CommandResult result;
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    result.output.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace lum_test
