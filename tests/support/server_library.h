// A server library that a test opens itself, to reach exports the platform does not call:
// server_library.cpp, or its Windows twin, as CMake chooses. The library stays loaded for the
// rest of the process, as the platform keeps its servers.
#pragma once

#include <filesystem>

namespace lum_test {

class ServerLibrary {
 public:
  // Throws std::runtime_error when the file cannot be loaded.
  explicit ServerLibrary(const std::filesystem::path& file);
  ~ServerLibrary();
  ServerLibrary(const ServerLibrary&) = delete;
  ServerLibrary& operator=(const ServerLibrary&) = delete;

  // The export's address, or null when the library lacks it.
  template <typename Function>
  Function Find(const char* name) const {
    // Through void(*)(), the type that any function pointer may be cast to and from.
    return reinterpret_cast<Function>(Export(name));
  }

 private:
  using AnyFunction = void (*)();
  AnyFunction Export(const char* name) const;

  void* handle_;
};

}  // namespace lum_test
