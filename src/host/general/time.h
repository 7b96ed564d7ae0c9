// KCGenTime: microseconds since 1970-01-01 UTC; KCGenTimeDiff: signed microseconds.
// Arithmetic saturates at the limits of int64 instead of wrapping.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenTimeDiff {
 public:
  KCGenTimeDiff() = default;  // empty: no time
  // Explicit, so a bare integer never turns into a time difference by itself.
  explicit KCGenTimeDiff(std::int64_t microseconds) : m_us(microseconds) {}

  std::int64_t GetMicroseconds() const { return m_us; }
  KCGenTimeDiff operator+(const KCGenTimeDiff& other) const;
  KCGenTimeDiff operator-(const KCGenTimeDiff& other) const;
  // Orders by the signed microsecond count; being defaulted, it also provides ==.
  auto operator<=>(const KCGenTimeDiff&) const = default;

 private:
  std::int64_t m_us = 0;
};

class GENERALU_EXPORT KCGenTime {
 public:
  enum EInit {
    eInitZero = 0,  // 1970-01-01 00:00:00 UTC
    eInitNow = 1,
  };

  // Without an argument this gives the epoch, not the current time; eInitNow reads the system
  // clock.
  explicit KCGenTime(EInit init = eInitZero);
  static KCGenTime Now();
  static KCGenTime FromMicroseconds(std::int64_t microsecondsSince1970);

  std::int64_t GetMicroseconds() const { return m_us; }

  KCGenTime& operator+=(const KCGenTimeDiff& diff);
  KCGenTime operator+(const KCGenTimeDiff& diff) const;
  // Positive when this time is the later one. Once the result was clamped, adding it back to other
  // need not give this time again.
  KCGenTimeDiff operator-(const KCGenTime& other) const;
  auto operator<=>(const KCGenTime&) const = default;

  // "2026-12-22T15:16:40.123456Z"
  std::string ToIso8601() const;

 private:
  std::int64_t m_us = 0;
};
