// Texts at the edges of a sample plug-in: UTF-8 in files and paths, UTF-16 in the records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/com_types.h"

namespace lum_samples {

// Ill-formed input (a stray surrogate, a broken UTF-8 sequence) becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Copies text into a fixed array of the records, cut to capacity - 1 characters and
// terminated. A cut never leaves half of a surrogate pair behind.
void CopyText(std::u16string_view text, WCHAR* target, std::size_t capacity);

template <std::size_t N>
void CopyText(std::u16string_view text, WCHAR (&target)[N]) {
  CopyText(text, target, N);
}

// A null-terminated string handed in by the host, read up to maxLength characters; false when
// it is null or not terminated within that length.
bool ReadHostText(LPCWSTR text, std::size_t maxLength, std::u16string* result);

}  // namespace lum_samples
