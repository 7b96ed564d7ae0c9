#include "host/general/file_utils.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "host/general/string_util.h"

namespace {

namespace fs = std::filesystem;

// After this many taken names the search gives up and returns the candidate itself.
constexpr int kMaxNameAttempts = 10000;
// Of a name in a folder, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

constexpr std::size_t DecimalDigits(int number) {
  return number < 10 ? 1 : 1 + DecimalDigits(number / 10);
}
// " (10000)", the longest numbering MakeFileName adds.
constexpr std::size_t kMaxNumberingBytes = DecimalDigits(kMaxNameAttempts) + 3;
constexpr char16_t kSafeReplacement = u'_';

// Through UTF-8 of our own, so that a text with a lone surrogate still names a path
// (the standard conversion would throw) and the same bytes are meant on every platform.
fs::path ToPath(const std::u16string& text) {
  const std::string utf8 = kstringutil::ToUtf8(text);
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool IsForbiddenInName(char16_t c) {
  return c < 0x20 || c == 0x7F ||
         std::u16string_view(u"/\\:*?\"<>|").find(c) != std::u16string_view::npos;
}

// Unpaired surrogates have no UTF-8 form, so a file of that name could not be made.
void ReplaceLoneSurrogates(std::u16string& name, char16_t replacement) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!IsSurrogate(name[i])) continue;
    if (IsHighSurrogate(name[i]) && i + 1 < name.size() && IsLowSurrogate(name[i + 1])) {
      ++i;
    } else {
      name[i] = replacement;
    }
  }
}

bool IsDotsOnly(const std::u16string& name) {
  return name.find_first_not_of(u'.') == std::u16string::npos;
}

// Where the extension starts in the path's last component, or npos. A leading dot
// (".profile") names the file, it starts no extension.
std::size_t ExtensionStart(const std::u16string& path) {
  const std::size_t lastSeparator = path.find_last_of(u"/\\");
  const std::size_t nameStart = lastSeparator == std::u16string::npos ? 0 : lastSeparator + 1;
  const std::size_t dot = path.rfind(u'.');
  if (dot == std::u16string::npos || dot <= nameStart) return std::u16string::npos;
  return dot;
}

std::u16string NumberedName(const std::u16string& candidate, int number) {
  const std::size_t extension = ExtensionStart(candidate);
  const std::u16string suffix = u" (" + kstringutil::FromUtf8(std::to_string(number)) + u")";
  if (extension == std::u16string::npos) return candidate + suffix;
  return candidate.substr(0, extension) + suffix + candidate.substr(extension);
}

// As ToUtf8 writes it: a lone surrogate becomes U+FFFD, three bytes.
std::size_t Utf8Length(char16_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; }

std::size_t Utf8Size(std::u16string_view text) { return kstringutil::ToUtf8(text).size(); }

// The longest start of text that takes at most maxBytes of UTF-8, ending between characters.
std::u16string Utf8Prefix(std::u16string_view text, std::size_t maxBytes) {
  std::size_t bytes = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const bool pair =
        IsHighSurrogate(text[end]) && end + 1 < text.size() && IsLowSurrogate(text[end + 1]);
    const std::size_t length = pair ? 4 : Utf8Length(text[end]);
    if (bytes + length > maxBytes) break;
    bytes += length;
    end += pair ? 2 : 1;
  }
  return std::u16string(text.substr(0, end));
}

enum class EReserve { eReserved, eTaken, eImpossible };

#if defined(_WIN32)
EReserve Reserve(const std::u16string& path) {
  HANDLE file = CreateFileW(ToPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return EReserve::eReserved;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EReserve::eTaken
                                                                     : EReserve::eImpossible;
}
#else
EReserve Reserve(const std::u16string& path) {
  const int fd = ::open(ToPath(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return EReserve::eReserved;
  }
  return errno == EEXIST ? EReserve::eTaken : EReserve::eImpossible;
}
#endif

// Only looks: eReserved says the name is free.
EReserve LookUp(const std::u16string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(ToPath(path), error);
  if (fs::exists(status)) return EReserve::eTaken;
  return status.type() == fs::file_type::not_found ? EReserve::eReserved : EReserve::eImpossible;
}

// The candidate or the first numbered name that take (Reserve or LookUp) finds free.
template <typename Take>
std::u16string FirstFreeName(const std::u16string& candidate, Take take) {
  for (int number = 1; number <= kMaxNameAttempts; ++number) {
    const std::u16string name = number == 1 ? candidate : NumberedName(candidate, number);
    switch (take(name)) {
      case EReserve::eReserved:
        return name;
      case EReserve::eImpossible:
        return candidate;
      case EReserve::eTaken:
        break;
    }
  }
  return candidate;
}

}  // namespace

std::u16string KCGenFileUtils::MakeNamePath(const std::u16string& folder,
                                            const std::u16string& name) {
  if (folder.empty()) return name;
  if (IsSeparator(folder.back())) return folder + name;
  return folder + static_cast<char16_t>(fs::path::preferred_separator) + name;
}

// An empty extension leaves the path as it is.
std::u16string KCGenFileUtils::AddNameExtension(const std::u16string& path,
                                                const std::u16string& extension) {
  if (extension.empty()) return path;
  if (extension.front() == u'.') return path + extension;
  return path + u'.' + extension;
}

// A replacement that is itself forbidden would defeat the purpose; '_' stands in for it.
std::u16string KCGenFileUtils::MakeFileNameCorrect(const std::u16string& name,
                                                   char16_t replacement) {
  if (IsForbiddenInName(replacement) || IsSurrogate(replacement)) replacement = kSafeReplacement;
  if (name.empty()) return std::u16string(1, replacement);
  if (IsDotsOnly(name)) {
    return std::u16string(name.size(), replacement == u'.' ? kSafeReplacement : replacement);
  }
  std::u16string corrected = name;
  for (char16_t& c : corrected) {
    if (IsForbiddenInName(c)) c = replacement;
  }
  ReplaceLoneSurrogates(corrected, replacement);
  return corrected;
}

std::u16string KCGenFileUtils::MakeFileName(const std::u16string& candidate, bool /*withText*/,
                                            const char16_t* /*text*/, int /*number*/) {
  return FirstFreeName(candidate, Reserve);
}

std::u16string KCGenFileUtils::FreeFileName(const std::u16string& candidate) {
  return FirstFreeName(candidate, LookUp);
}

std::u16string KCGenFileUtils::FitFileName(const std::u16string& name) {
  constexpr std::size_t kRoom = kMaxNameBytes - kMaxNumberingBytes;
  if (Utf8Size(name) <= kRoom) return name;
  std::size_t extension = ExtensionStart(name);
  if (extension == std::u16string::npos ||
      Utf8Size(std::u16string_view(name).substr(extension)) >= kRoom) {
    extension = name.size();
  }
  const std::u16string_view tail = std::u16string_view(name).substr(extension);
  return Utf8Prefix(std::u16string_view(name).substr(0, extension), kRoom - Utf8Size(tail)) +
         std::u16string(tail);
}

bool KCGenFileUtils::FileExists(const std::u16string& path, bool directoriesToo) {
  std::error_code error;
  const fs::file_status status = fs::status(ToPath(path), error);
  if (!fs::exists(status)) return false;
  return directoriesToo || !fs::is_directory(status);
}

bool KCGenFileUtils::DirectoryExists(const std::u16string& folder) {
  std::error_code error;
  return fs::is_directory(ToPath(folder), error);
}

bool KCGenFileUtils::Create_Directory(const std::u16string& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  fs::create_directories(ToPath(folder), error);
  return fs::is_directory(ToPath(folder), error);
}
