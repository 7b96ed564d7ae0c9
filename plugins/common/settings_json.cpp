/*
 * Reads typed fields out of a parsed JSON object. Lookups go through Find, which treats null like
 * an absent key, and complaints go through Fail, which puts the key in front of the problem.
 */
#include "plugins/common/settings_json.h"

#include <cmath>

#include "plugins/common/utf16_text.h"

namespace lum_samples {
namespace {

// On a value that is no object, find gives end(), so the field counts as missing.
const Json* Find(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && !found->is_null() ? &*found : nullptr;
}

[[noreturn]] void Fail(const char* key, const char* problem) {
  throw SettingsError(std::string(key) + ": " + problem);
}

}  // namespace

void RequireObject(const Json& value, const char* what) {
  if (!value.is_object()) Fail(what, "not an object");
}

const Json& ArrayField(const Json& object, const char* key) {
  const Json* value = Find(object, key);
  if (value == nullptr) Fail(key, "missing");
  if (!value->is_array()) Fail(key, "not an array");
  return *value;
}

std::u16string TextField(const Json& object, const char* key) {
  const Json* value = Find(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) Fail(key, "not a text");
  return Utf8ToUtf16(value->get_ref<const std::string&>());
}

double NumberField(const Json& object, const char* key, std::optional<double> fallback,
                   double minimum, double maximum) {
  const Json* value = Find(object, key);
  if (value == nullptr) {
    // The fallback is returned as it is, without the range check below.
    if (!fallback) Fail(key, "missing");
    return *fallback;
  }
  if (!value->is_number()) Fail(key, "not a number");
  const double number = value->get<double>();
  // Comparisons with NaN are false, so without isfinite it would pass both bounds. The bounds
  // themselves are allowed.
  if (!std::isfinite(number) || number < minimum || number > maximum) Fail(key, "out of range");
  return number;
}

std::int32_t IntegerField(const Json& object, const char* key, std::optional<std::int32_t> fallback,
                          std::int32_t minimum, std::int32_t maximum) {
  const Json* value = Find(object, key);
  // The library stores 2.0 as floating point, so it is refused here although its value is whole.
  if (value != nullptr && !value->is_number_integer()) Fail(key, "not a whole number");
  // The range is checked in double before the cast, so 5000000000 fails as out of range instead of
  // wrapping.
  return static_cast<std::int32_t>(NumberField(object, key, fallback, minimum, maximum));
}

}  // namespace lum_samples
