/*
 * Converts between UTF-8 and UTF-16 one code point at a time, and copies texts into and out of
 * fixed-size or null-terminated UTF-16 buffers. Both conversions put U+FFFD for what they cannot
 * decode and carry on, so they have no error result.
 */
#include "plugins/common/utf16_text.h"

#include <algorithm>

namespace lum_samples {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// What a lead byte tells about its sequence. The minimum serves to refuse overlong forms, which
// spell a code point in more bytes than it needs.
struct Sequence {
  std::size_t length;  // 0: no lead byte
  char32_t bits;       // the lead byte's share of the code point
  char32_t minimum;    // smaller code points have a shorter form
};

// The count of leading one bits gives the length: 0xE2 is 1110 0010, so three bytes, share 0x2,
// minimum 0x800. Continuation bytes and 0xF8 upwards are no lead bytes.
Sequence SequenceOf(unsigned char lead) {
  if (lead < 0x80) return {1, lead, 0};
  if ((lead & 0xE0) == 0xC0) return {2, lead & 0x1Fu, 0x80};
  if ((lead & 0xF0) == 0xE0) return {3, lead & 0x0Fu, 0x800};
  if ((lead & 0xF8) == 0xF0) return {4, lead & 0x07u, 0x10000};
  return {0, 0, 0};
}

// Decodes one code point at utf8[*at] and moves past it; a broken sequence gives U+FFFD and
// skips one byte only, so the next sequence is read as it stands.
char32_t DecodeUtf8(std::string_view utf8, std::size_t* at) {
  const Sequence sequence = SequenceOf(static_cast<unsigned char>(utf8[*at]));
  // The length is checked before the loop, which would otherwise read past the end of a text cut
  // off inside a sequence.
  bool wellFormed = sequence.length > 0 && *at + sequence.length <= utf8.size();
  char32_t code = sequence.bits;
  for (std::size_t i = 1; wellFormed && i < sequence.length; ++i) {
    const auto byte = static_cast<unsigned char>(utf8[*at + i]);
    wellFormed = IsContinuation(byte);
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (byte & 0x3F);
  }
  // Refuses C0 80 (overlong, gives 0), ED A0 80 (the surrogate 0xD800) and F4 90 80 80 (0x110000,
  // past the last code point).
  wellFormed = wellFormed && code >= sequence.minimum && code <= 0x10FFFF &&
               !IsHighSurrogate(code) && !IsLowSurrogate(code);
  if (!wellFormed) {
    ++*at;
    return kReplacement;
  }
  *at += sequence.length;
  return code;
}

// The inverse of DecodeUtf8: 0x20AC gives E2 82 AC. The caller has to replace lone surrogates
// first, as they are not caught here.
void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for the whole result: no sequence gives more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t code = DecodeUtf8(utf8, &at);
    if (code < 0x10000) {
      out.push_back(static_cast<char16_t>(code));
    } else {
      // Beyond 0xFFFF a pair carries the twenty bits left after subtracting 0x10000: 0x1F600
      // leaves 0xF600, which gives D83D and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t at = 0; at < utf16.size(); ++at) {
    char32_t code = utf16[at];
    if (IsHighSurrogate(code) && at + 1 < utf16.size() && IsLowSurrogate(utf16[at + 1])) {
      // Reverses the split in Utf8ToUtf16; ++at consumes the low half, so the loop does not meet
      // it again as a stray one.
      code = 0x10000 + ((code - 0xD800) << 10) + (utf16[++at] - 0xDC00);
    } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
      code = kReplacement;
    }
    AppendUtf8(code, &out);
  }
  return out;
}

void CopyText(std::u16string_view text, WCHAR* target, std::size_t capacity) {
  if (capacity == 0) return;
  std::size_t length = std::min(text.size(), capacity - 1);
  // With capacity 4, two letters and a pair are first cut to 3 units; the third is a high half, so
  // 2 remain.
  if (length > 0 && length < text.size() && IsHighSurrogate(text[length - 1])) --length;
  std::copy_n(text.begin(), length, target);
  // Clears the whole rest of the array, so nothing of an earlier text stays behind the terminator.
  std::fill(target + length, target + capacity, u'\0');
}

bool ReadHostText(LPCWSTR text, std::size_t maxLength, std::u16string* result) {
  if (text == nullptr) return false;
  std::size_t length = 0;
  while (length <= maxLength && text[length] != 0) ++length;
  // A text of exactly maxLength units passes, with its terminator at text[maxLength]. On failure
  // result is left as it was.
  if (length > maxLength) return false;
  result->assign(AsUtf16(text), length);
  return true;
}

}  // namespace lum_samples
