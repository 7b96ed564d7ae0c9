// kstringutil: formatting and cutting of 16-bit strings, and UTF-8 at the edges.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/general/export.h"

namespace kstringutil {

// swprintf for 16-bit strings into target (replaced): %s takes a const char16_t*, %c a
// char16_t; %d %i %u %ld %lld %x %f %% with flags, width and precision as printf has them.
// Returns the length written, or -1 for a malformed format (target then holds what came
// before the fault).
GENERALU_EXPORT int format(std::u16string& target, const char16_t* fmt, ...);

// At most maxLength code units; a surrogate pair is never cut in half.
GENERALU_EXPORT std::u16string truncate(const std::u16string& text, std::size_t maxLength);

// Invalid sequences become U+FFFD.
GENERALU_EXPORT std::string ToUtf8(std::u16string_view text);
GENERALU_EXPORT std::u16string FromUtf8(std::string_view text);

}  // namespace kstringutil
