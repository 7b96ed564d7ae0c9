// Internal to the Windows platform: the library's UTF-8 and UTF-16 texts as the SDK's wide
// strings, and wide strings handed out through the task allocator.
#pragma once

#include <string>
#include <string_view>

#include "platform/com_types.h"

namespace platform_internal {

// Invalid sequences read as U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);
inline const wchar_t* AsWide(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

// A copy allocated with CoTaskMemAlloc; E_OUTOFMEMORY and null without memory.
HRESULT CopyToTaskMemory(std::wstring_view text, char16_t** copy);

}  // namespace platform_internal
