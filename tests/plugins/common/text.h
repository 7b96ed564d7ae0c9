// UTF-8 for behaviour texts and logs, UTF-16 for the plug-in records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/com_types.h"

namespace test_server {

// Malformed input becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

// Copies text into a record's array, cut to fit, always terminated.
template <std::size_t N>
void CopyText(WCHAR (&field)[N], std::u16string_view text) {
  const std::size_t length = text.size() < N ? text.size() : N - 1;
  std::copy_n(text.begin(), length, field);
  field[length] = 0;
}

// Fills a record's array to its end with no terminator: a plug-in that breaks the contract.
template <std::size_t N>
void FillUnterminated(WCHAR (&field)[N]) {
  for (WCHAR& character : field) character = u'U';
}

}  // namespace test_server
