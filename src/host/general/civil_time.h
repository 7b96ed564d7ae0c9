// KCGenCivilTime: the UTC calendar fields of an instant, in the proleptic Gregorian calendar.
// Shared by the ISO 8601 form of KCGenTime and the plug-ins' date-time record.
#pragma once

#include <cstdint>

#include "host/general/export.h"

struct GENERALU_EXPORT KCGenCivilTime {
  // Every int64 instant has its date: the years run from about -290308 to 294247.
  static KCGenCivilTime FromMicroseconds(std::int64_t microsecondsSince1970);

  std::int64_t year;
  int month;        // 1-12
  int day;          // 1-31
  int hour;         // 0-23
  int minute;       // 0-59
  int second;       // 0-59
  int microsecond;  // 0-999999
};
