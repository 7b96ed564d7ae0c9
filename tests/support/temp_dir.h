// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lum_test {

inline std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir {
 public:
  // A folder that did not exist before: create_directory makes only a new one.
  TempDir() {
    const auto parent = std::filesystem::temp_directory_path();
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = parent / ("lum-test-" + std::to_string(device()));
      if (std::filesystem::create_directory(path_)) return;
    }
    throw std::runtime_error("cannot make a folder in " + parent.string());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Writes a file below the folder and gives its path.
  std::filesystem::path WriteFile(const std::string& name, std::string_view contents) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace lum_test
