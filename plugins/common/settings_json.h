// Reading the fields of a settings document, with the checks that a hand-edited file needs.
// Every reader throws SettingsError for a field that is there but wrong.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace lum_samples {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Json = nlohmann::json;

// A required array.
const Json& ArrayField(const Json& object, const char* key);
// An optional text; "" when absent.
std::u16string TextField(const Json& object, const char* key);
// A number within [minimum, maximum]; fallback when absent, required without a fallback.
double NumberField(const Json& object, const char* key, std::optional<double> fallback,
                   double minimum, double maximum);
// A whole number within [minimum, maximum]; the same rule for absence.
std::int32_t IntegerField(const Json& object, const char* key, std::optional<std::int32_t> fallback,
                          std::int32_t minimum, std::int32_t maximum);
// Throws unless value is an object.
void RequireObject(const Json& value, const char* what);

}  // namespace lum_samples
