/*
 * Converts strings, times and class ids between the library's types and COM's, without keeping any
 * state of its own. Texts that the platform hands out are copied into a string and given back with
 * CoTaskMemFree before the function returns, so callers have nothing to free.
 */
#include "host/comutils/utils.h"

#include <cstdint>
#include <limits>

#include "host/general/civil_time.h"
#include "platform/com_api.h"

namespace {

constexpr std::int64_t kMaxYear = std::numeric_limits<std::int16_t>::max();
constexpr std::int64_t kMinYear = std::numeric_limits<std::int16_t>::min();

KCGenCivilTime LatestRepresentable() { return {kMaxYear, 12, 31, 23, 59, 59, 999999}; }
KCGenCivilTime EarliestRepresentable() { return {kMinYear, 1, 1, 0, 0, 0, 0}; }

// The record's year is 16 bits wide: instants beyond its range show the nearest date it can
// hold. The instant itself is always carried exactly.
KCGenCivilTime ClampedCivilTime(std::int64_t microsecondsSince1970) {
  const KCGenCivilTime civil = KCGenCivilTime::FromMicroseconds(microsecondsSince1970);
  if (civil.year > kMaxYear) return LatestRepresentable();
  if (civil.year < kMinYear) return EarliestRepresentable();
  return civil;
}

}  // namespace

std::u16string KCCuUtils::ConvertC2NString(const char16_t* text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

std::u16string KCCuUtils::ConvertC2NString(const char16_t* text, std::size_t maxLength) {
  if (text == nullptr) return std::u16string();
  // The bound is tested before the unit is read, so text[maxLength] is never touched: with
  // maxLength 3, 'a','b','c' gives "abc" and 'a',0,'c' gives "a".
  std::size_t length = 0;
  while (length < maxLength && text[length] != 0) ++length;
  return std::u16string(text, length);
}

bool KCCuUtils::ConvertN2CDateTime(const KCGenTime& time, tagKCIdtDateTime* dateTime) {
  if (dateTime == nullptr) return false;
  const KCGenCivilTime civil = ClampedCivilTime(time.GetMicroseconds());
  // The narrowing casts lose nothing: the year has been clamped to 16 bits and the other fields
  // are at most 59.
  dateTime->year = static_cast<std::int16_t>(civil.year);
  dateTime->month = static_cast<std::int16_t>(civil.month);
  dateTime->day = static_cast<std::int16_t>(civil.day);
  dateTime->hour = static_cast<std::int16_t>(civil.hour);
  dateTime->minute = static_cast<std::int16_t>(civil.minute);
  dateTime->second = static_cast<std::int16_t>(civil.second);
  dateTime->microsecond = civil.microsecond;
  // Taken from time, not rebuilt from the fields, which may hold a clamped date.
  dateTime->microsecondsSince1970 = time.GetMicroseconds();
  dateTime->utcOffsetMinutes = 0;
  dateTime->reserved = 0;
  return true;
}

std::u16string KCCuUtils::IndependentProgIdFromCLSID(const KCGenGUID& clsid) {
  char16_t* progId = nullptr;
  const HRESULT result = CoGetVersionIndependentProgId(clsid.AsGUID(), &progId);
  std::u16string found = SUCCEEDED(result) && progId != nullptr ? progId : u"";
  // Runs whatever the result was: found already has its own copy, and CoTaskMemFree accepts null.
  CoTaskMemFree(progId);
  return found.empty() ? clsid.ToString() : found;
}

std::u16string KCCuUtils::GetLastErrorText() {
  char16_t* text = nullptr;
  if (FAILED(CoGetLastErrorText(&text)) || text == nullptr) return u"";
  std::u16string copy(text);
  CoTaskMemFree(text);
  return copy;
}
