#include "host/general/civil_time.h"

namespace {

constexpr std::int64_t kMicrosecondsPerDay = 86'400'000'000;

// Floor division, so that an instant before 1970 belongs to the day it falls in.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// Days since 1970-01-01 to year, month and day (H. Hinnant's civil_from_days); exact for
// every day count an int64 of microseconds can reach.
void SetDate(std::int64_t days, KCGenCivilTime* civil) {
  const std::int64_t shifted = days + 719468;  // from 0000-03-01
  const std::int64_t era = FloorDiv(shifted, 146097);
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  civil->day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  civil->month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  civil->year = yearOfEra + era * 400 + (civil->month <= 2 ? 1 : 0);
}

}  // namespace

KCGenCivilTime KCGenCivilTime::FromMicroseconds(std::int64_t microsecondsSince1970) {
  const std::int64_t days = FloorDiv(microsecondsSince1970, kMicrosecondsPerDay);
  // The remainder, not days * kMicrosecondsPerDay, which leaves int64 for the earliest days.
  std::int64_t ofDay = microsecondsSince1970 % kMicrosecondsPerDay;
  if (ofDay < 0) ofDay += kMicrosecondsPerDay;
  KCGenCivilTime civil{};
  SetDate(days, &civil);
  civil.microsecond = static_cast<int>(ofDay % 1'000'000);
  ofDay /= 1'000'000;
  civil.second = static_cast<int>(ofDay % 60);
  civil.minute = static_cast<int>(ofDay / 60 % 60);
  civil.hour = static_cast<int>(ofDay / 3600);
  return civil;
}
