// The layout of a physiological-data file, shared by the writer and the reader (see
// physfile.h for the format). Internal to the library.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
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

inline std::size_t PaddedHeaderSize(std::size_t size) {
  return (size + kSampleSize - 1) / kSampleSize * kSampleSize;
}

}  // namespace physfile_format
