/*
 * Builds the path of a settings file, reads the file whole and replaces it by way of a side file.
 * File system failures come back as return values, through the error_code overloads and the stream
 * states, and a missing file is told apart from one that cannot be read.
 */
#include "plugins/common/settings_file.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "plugins/common/system_calls.h"
#include "plugins/common/utf16_text.h"

namespace lum_samples {
namespace {

// 16 MiB, or 16,777,216 bytes; a file of exactly that size is still read.
constexpr std::uintmax_t kMaxSettingsBytes = 16u << 20;

}  // namespace

std::filesystem::path SettingsPath(std::u16string_view folder, std::string_view fileName) {
  // As UTF-8 on every platform: a path made from a plain string is in the ANSI code page on
  // Windows.
  const std::string utf8 = Utf16ToUtf8(folder);
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())) /
         std::filesystem::path(fileName);
}

FileRead ReadSettingsFile(const std::filesystem::path& file, std::string* contents) {
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  // This test comes before the one of error, because status may set error for a missing file too.
  if (status.type() == std::filesystem::file_type::not_found) return FileRead::kMissing;
  if (error || !std::filesystem::is_regular_file(status)) return FileRead::kUnreadable;
  const auto size = std::filesystem::file_size(file, error);
  if (error || size > kMaxSettingsBytes) return FileRead::kUnreadable;
  std::ifstream in(file, std::ios::binary);
  if (!in) return FileRead::kUnreadable;
  contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), a failed read does; contents may then hold a
  // part of the file.
  return in.bad() ? FileRead::kUnreadable : FileRead::kRead;
}

bool WriteSettingsFile(const std::filesystem::path& file, std::string_view contents) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return false;
  // The side file lies in the same folder, so the rename stays within one file system. The process
  // id keeps two processes from writing to one side file: script.json becomes
  // script.json.new-4711.
  auto side = file;
  side += ".new-" + std::to_string(CurrentProcessId());
  {
    std::ofstream out(side, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    // Tested after close, since buffered bytes may reach the disk, and fail to, only then.
    if (!out) {
      std::filesystem::remove(side, error);
      return false;
    }
  }
  std::filesystem::rename(side, file, error);
  if (!error) return true;
  std::error_code ignored;
  std::filesystem::remove(side, ignored);
  return false;
}

}  // namespace lum_samples
