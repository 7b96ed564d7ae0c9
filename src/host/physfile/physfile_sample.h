// KCPhysfileSample: one sample of a physiological-data file, with or without a value.
//
// The sample holds its value as it is stored on disk: a value-less sample is the marker NaN
// (payload 0x7A2, as R's NA), and a NaN value is turned into the standard quiet NaN so that it
// can never be taken for the marker. The bits are kept as an integer because copying a
// signalling NaN through a floating-point register may quieten it.
#pragma once

#include <bit>
#include <cstdint>

#include "host/general/time.h"

class KCPhysfileSample {
 public:
  static constexpr std::uint64_t kValuelessBits = 0x7FF00000000007A2ull;
  static constexpr std::uint64_t kQuietNaNBits = 0x7FF8000000000000ull;

  // A sample without a value, standing for a missing one. A sample's place in a file is its
  // position in the sequence, so the offset is accepted and not kept.
  explicit KCPhysfileSample(KCGenTimeDiff /*offset*/) : m_bits(kValuelessBits) {}
  // A sample with a value.
  KCPhysfileSample(double value, KCGenTimeDiff /*offset*/) : m_bits(Encode(value)) {}

  static KCPhysfileSample FromBits(std::uint64_t bits) { return KCPhysfileSample(bits); }

  bool HasValue() const { return m_bits != kValuelessBits; }
  // NaN for a value-less sample.
  double GetValue() const {
    return HasValue() ? std::bit_cast<double>(m_bits) : std::bit_cast<double>(kQuietNaNBits);
  }
  std::uint64_t GetBits() const { return m_bits; }

  static std::uint64_t Encode(double value) {
    // NaN is the only value that differs from itself; every NaN payload becomes the quiet one.
    return value != value ? kQuietNaNBits : std::bit_cast<std::uint64_t>(value);
  }

 private:
  explicit KCPhysfileSample(std::uint64_t bits) : m_bits(bits) {}

  std::uint64_t m_bits;
};
