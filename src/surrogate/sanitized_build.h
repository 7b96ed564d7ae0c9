// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose shadow memory
// reserves far more address space than a program uses: such builds run surrogates without a
// memory limit.
#pragma once

namespace surrogate {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace surrogate
