// tagKCIdtDateTime: the 32-byte date and time that a plug-in's Start and Stop receive, by
// value. Includable by a plug-in with nothing else.
//
//   offset size field
//   0      2    year (e.g. 2026)          UTC calendar fields of the same instant
//   2      2    month, 1-12
//   4      2    day, 1-31
//   6      2    hour, 0-23
//   8      2    minute, 0-59
//   10     2    second, 0-59
//   12     4    microsecond, 0-999999
//   16     8    microseconds since 1970-01-01 00:00:00 UTC (the whole instant)
//   24     4    offset of the local time from UTC in minutes (0: given in UTC)
//   28     4    reserved, 0
#pragma once

#include <cstddef>
#include <cstdint>

struct tagKCIdtDateTime {
  std::int16_t year;
  std::int16_t month;
  std::int16_t day;
  std::int16_t hour;
  std::int16_t minute;
  std::int16_t second;
  std::int32_t microsecond;
  std::int64_t microsecondsSince1970;
  std::int32_t utcOffsetMinutes;
  std::int32_t reserved;
};

static_assert(sizeof(tagKCIdtDateTime) == 32);
static_assert(alignof(tagKCIdtDateTime) == 8);
static_assert(offsetof(tagKCIdtDateTime, microsecond) == 12);
static_assert(offsetof(tagKCIdtDateTime, microsecondsSince1970) == 16);
static_assert(offsetof(tagKCIdtDateTime, utcOffsetMinutes) == 24);
