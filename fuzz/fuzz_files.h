// Files for targets that read their input from disk: one scratch folder per process, removed
// at exit, and the few file operations the targets share.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace lum_fuzz {

inline const lum_test::TempDir& Scratch() {
  static const lum_test::TempDir folder;
  return folder;
}

inline void WriteBytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A SQLite file with the side files a connection may leave (journal, write-ahead log), so
// that one input's leftovers never reach the next.
inline void RemoveDatabase(const std::filesystem::path& file) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(std::filesystem::path(file.string() + suffix), ignored);
  }
}

}  // namespace lum_fuzz
