/*
 * Converts text between UTF-8 and UTF-16 by asking the system for the length first and then
 * filling a string of that size. Lengths are passed explicitly, so embedded nulls survive and no
 * terminator is counted.
 */
#include "platform/windows/wide_text.h"

#include <cstring>

namespace platform_internal {

std::wstring WideFromUtf8(std::string_view text) {
  // The system call rejects a length of 0, so empty text is answered here.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

HRESULT CopyToTaskMemory(std::wstring_view text, char16_t** copy) {
  // For "ab" this allocates 6 bytes; 4 are copied and the terminator is set separately, because a
  // view need not end in a null.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *copy = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
  if (*copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*copy, text.data(), bytes - sizeof(wchar_t));
  (*copy)[text.size()] = u'\0';
  return S_OK;
}

}  // namespace platform_internal
