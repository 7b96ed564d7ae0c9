// UTF-8 for behaviour texts and logs, UTF-16 for the plug-in records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_server {

// Malformed input becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

// Copies text into a record's array, cut to fit, always terminated.
template <std::size_t N>
void CopyText(char16_t (&field)[N], std::u16string_view text) {
  const std::size_t length = text.size() < N ? text.size() : N - 1;
  text.copy(field, length);
  field[length] = u'\0';
}

// Fills a record's array to its end with no terminator: a plug-in that breaks the contract.
template <std::size_t N>
void FillUnterminated(char16_t (&field)[N]) {
  for (char16_t& character : field) character = u'U';
}

}  // namespace test_server
