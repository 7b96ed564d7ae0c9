/*
 * Does arithmetic on signed 64-bit microsecond counts and prints them as UTC text. Sums and
 * differences pass through two clamping helpers, so an out-of-range result sticks at the nearest
 * limit. Clock readings and raw counts both become times in FromMicroseconds, while KCGenCivilTime
 * does the split into calendar fields.
 */
#include "host/general/time.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "host/general/civil_time.h"

namespace {

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only operands of the same sign can overflow a sum, so the sign of b picks the limit: max + 1
  // gives max.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t SaturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // Here overflow needs operands of opposite sign, so a negative b means too large: 0 - min gives
  // max.
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

KCGenTimeDiff KCGenTimeDiff::operator+(const KCGenTimeDiff& other) const {
  return KCGenTimeDiff(SaturatingAdd(m_us, other.m_us));
}

KCGenTimeDiff KCGenTimeDiff::operator-(const KCGenTimeDiff& other) const {
  return KCGenTimeDiff(SaturatingSubtract(m_us, other.m_us));
}

KCGenTime::KCGenTime(EInit init) {
  if (init == eInitNow) m_us = Now().m_us;
}

KCGenTime KCGenTime::Now() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return FromMicroseconds(
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count());
}

KCGenTime KCGenTime::FromMicroseconds(std::int64_t microsecondsSince1970) {
  // Built with eInitZero, so the constructor's own call to Now for eInitNow does not recurse.
  KCGenTime time;
  time.m_us = microsecondsSince1970;
  return time;
}

KCGenTime& KCGenTime::operator+=(const KCGenTimeDiff& diff) {
  m_us = SaturatingAdd(m_us, diff.GetMicroseconds());
  return *this;
}

KCGenTime KCGenTime::operator+(const KCGenTimeDiff& diff) const {
  KCGenTime sum = *this;
  sum += diff;
  return sum;
}

KCGenTimeDiff KCGenTime::operator-(const KCGenTime& other) const {
  return KCGenTimeDiff(SaturatingSubtract(m_us, other.m_us));
}

// Years outside 0000-9999 take a sign, as ISO 8601's expanded form has it.
std::string KCGenTime::ToIso8601() const {
  const KCGenCivilTime civil = KCGenCivilTime::FromMicroseconds(m_us);
  // The sign counts towards the width of 5: year -1 prints as -0001, 10000 as +10000.
  const bool expanded = civil.year < 0 || civil.year > 9999;
  char text[48];
  std::snprintf(
      text, sizeof text,
      expanded ? "%+05lld-%02d-%02dT%02d:%02d:%02d.%06dZ" : "%04lld-%02d-%02dT%02d:%02d:%02d.%06dZ",
      static_cast<long long>(civil.year), civil.month, civil.day, civil.hour, civil.minute,
      civil.second, civil.microsecond);
  return text;
}
