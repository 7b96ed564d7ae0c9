// KCCuUtils: conversions between the library's types and COM's.
#pragma once

#include <cstddef>
#include <string>

#include "host/comutils/datetime.h"
#include "host/comutils/export.h"
#include "host/general/guid.h"
#include "host/general/time.h"

class COMUTILSU_EXPORT KCCuUtils {
 public:
  KCCuUtils() = delete;

  // A null-terminated string; null gives an empty string.
  static std::u16string ConvertC2NString(const char16_t* text);
  // At most maxLength units: a text without a terminator inside its array ends there.
  static std::u16string ConvertC2NString(const char16_t* text, std::size_t maxLength);
  // Fills the UTC fields and the instant; false for a null target. Instants whose year lies
  // outside -32768..32767 show the nearest date the 16-bit year can hold; the instant field
  // stays exact.
  static bool ConvertN2CDateTime(const KCGenTime& time, tagKCIdtDateTime* dateTime);
  // The version-independent ProgID of a registered class; the class's registry form
  // ({...}) when it has none or is not registered, so that its folder stays its own.
  static std::u16string IndependentProgIdFromCLSID(const KCGenGUID& clsid);
  // Why the last failing platform call on this thread failed, as the loader or the registry
  // said it; empty when there is none. Ask right after the call.
  static std::u16string GetLastErrorText();
};
