// The layout of a physiological-data file, shared by the writer and the reader (see
// physfile.h for the format). Internal to the library.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace physfile_format {

inline constexpr std::array<char, 8> kMagic = {'L', 'U', 'M', 'P', 'B', 'I', '\r', '\n'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kSampleSize = 8;
// Magic, version, header size, start, end, rate and count; the fields follow.
inline constexpr std::size_t kFixedSize = 48;
inline constexpr std::size_t kVersionOffset = 8;
inline constexpr std::size_t kHeaderSizeOffset = 12;
inline constexpr std::size_t kStartOffset = 16;
inline constexpr std::size_t kEndOffset = 24;
inline constexpr std::size_t kRateOffset = 32;
inline constexpr std::size_t kCountOffset = 40;
inline constexpr std::int64_t kUnfinishedCount = -1;
inline constexpr std::size_t kMaxFieldBytes = 0xFFFF;

inline std::uint64_t ToLittleEndian(std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) {
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((value >> (8 * i)) & 0xFF);
    return swapped;
  }
  return value;
}

// Byte order is a self-inverse swap.
inline std::uint64_t FromLittleEndian(std::uint64_t value) { return ToLittleEndian(value); }

template <typename T>
void Put(std::string* bytes, std::size_t offset, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  std::uint64_t bits = 0;
  if constexpr (sizeof(T) == 4) {
    bits = std::bit_cast<std::uint32_t>(value);
  } else {
    bits = std::bit_cast<std::uint64_t>(value);
  }
  if (bytes->size() < offset + sizeof(T)) bytes->resize(offset + sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    (*bytes)[offset + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
}

// The caller has checked that offset + sizeof(T) lies within bytes.
template <typename T>
T Get(const std::string& bytes, std::size_t offset) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bits |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  }
  if constexpr (sizeof(T) == 4) {
    return std::bit_cast<T>(static_cast<std::uint32_t>(bits));
  } else {
    return std::bit_cast<T>(bits);
  }
}

constexpr std::size_t PaddedHeaderSize(std::size_t size) {
  return (size + kSampleSize - 1) / kSampleSize * kSampleSize;
}
// With three fields of the longest text.
inline constexpr std::size_t kMaxHeaderSize =
    PaddedHeaderSize(kFixedSize + 3 * (4 + kMaxFieldBytes));

// The fixed part (kFixedSize bytes) begins with this format's magic and version.
inline bool IsThisFormat(const std::string& fixed) {
  return fixed.size() >= kFixedSize && std::equal(kMagic.begin(), kMagic.end(), fixed.begin()) &&
         Get<std::uint32_t>(fixed, kVersionOffset) == kVersion;
}

// The three fields, each a length and its bytes, lie within the header.
inline bool FieldsFit(const std::string& header) {
  std::size_t offset = kFixedSize;
  for (int field = 0; field < 3; ++field) {
    if (offset + 4 > header.size()) return false;
    const std::size_t length = Get<std::uint32_t>(header, offset);
    offset += 4;
    if (length > header.size() - offset) return false;
    offset += length;
  }
  return true;
}

// The time that count samples at rate span, in whole microseconds (truncated, and saturated
// at the limit of int64), as the host computes a file's end: none when the rate gives no
// interval of at least one microsecond.
inline std::int64_t SpanMicroseconds(std::int64_t count, double rate) {
  if (!std::isfinite(rate) || rate <= 0.0) return 0;
  const double interval = 1.0 / rate;
  if (!std::isfinite(interval) || interval * 1e6 < 1.0) return 0;
  const double span = static_cast<double>(count) * interval * 1e6;
  if (std::isnan(span) || span <= 0.0) return 0;
  if (span >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(span);
}

}  // namespace physfile_format
