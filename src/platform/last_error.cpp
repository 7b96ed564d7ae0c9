// The last error text is kept per thread, as Windows keeps GetLastError: a caller asks right
// after the call that failed, and no other thread can change the answer in between.
#include "platform/last_error.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "platform/com_api.h"

namespace {

thread_local std::string t_lastErrorText;

constexpr char32_t kReplacement = 0xFFFD;

// Length of the UTF-8 sequence that lead starts, 0 when it starts none.
int SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The code point at text[*at], moving *at past it. A file name in a loader message need not
// be UTF-8: each byte that is no part of a valid sequence reads as U+FFFD.
char32_t NextCodePoint(std::string_view text, std::size_t* at) {
  const auto lead = static_cast<unsigned char>(text[*at]);
  const int length = SequenceLength(lead);
  if (length == 0 || *at + length > text.size()) {
    ++*at;
    return kReplacement;
  }
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[*at + i]);
    if ((next & 0xC0) != 0x80) {
      ++*at;
      return kReplacement;
    }
    code = (code << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    ++*at;
    return kReplacement;
  }
  *at += length;
  return code;
}

std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char32_t code = NextCodePoint(text, &at);
    if (code < 0x10000) {
      wide.push_back(static_cast<char16_t>(code));
    } else {
      wide.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
  }
  return wide;
}

}  // namespace

namespace platform_internal {

void SetLastErrorText(std::string text) noexcept { t_lastErrorText = std::move(text); }

void ClearLastErrorText() noexcept { t_lastErrorText.clear(); }

bool HasLastErrorText() noexcept { return !t_lastErrorText.empty(); }

HRESULT Failure(HRESULT hr, std::string text) noexcept {
  SetLastErrorText(std::move(text));
  return hr;
}

std::string HResultText(HRESULT hr) {
  constexpr std::string_view kHexDigits = "0123456789ABCDEF";
  std::string text = "0x";
  const auto value = static_cast<std::uint32_t>(hr);
  for (int shift = 28; shift >= 0; shift -= 4) text += kHexDigits[(value >> shift) & 0xF];
  return text;
}

HRESULT FailureFromException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Failure(E_OUTOFMEMORY, "out of memory");
  } catch (const std::exception& error) {
    try {
      return Failure(E_FAIL, error.what());
    } catch (...) {
      return E_FAIL;
    }
  } catch (...) {
    return Failure(E_FAIL, "an exception was raised");
  }
}

HRESULT Finish(HRESULT hr) noexcept {
  if (SUCCEEDED(hr)) {
    ClearLastErrorText();
  } else if (!HasLastErrorText()) {
    try {
      SetLastErrorText("failed with " + HResultText(hr));
    } catch (...) {
      // Without memory for the text the result still tells.
    }
  }
  return hr;
}

}  // namespace platform_internal

extern "C" {

HRESULT CoGetLastErrorText(char16_t** text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  try {
    const std::u16string wide = Utf16FromUtf8(t_lastErrorText);
    const std::size_t bytes = (wide.size() + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, wide.c_str(), bytes);
    *text = copy;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

}  // extern "C"
