#include "recording/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "host/general/string_util.h"

namespace lumplg {

std::string Utf8(const std::u16string& text) { return kstringutil::ToUtf8(text); }
std::u16string Utf16(const std::string& text) { return kstringutil::FromUtf8(text); }

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string CsvText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string ExactNumber(double value) {
  std::string text;
  AppendExactNumber(value, &text);
  return text;
}

void AppendExactNumber(double value, std::string* text) {
  if (std::isnan(value)) {
    text->append("NaN");
    return;
  }
  char digits[32];
  text->append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::string FixedText(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string MicrosecondsText(std::int64_t us) {
  // As unsigned, so that the most negative value has a magnitude too.
  const std::uint64_t magnitude = us < 0 ? 0 - static_cast<std::uint64_t>(us) : us;
  std::string text = (us < 0 ? "-" : "") + std::to_string(magnitude / 1000000);
  std::string fraction = std::to_string(magnitude % 1000000);
  fraction.insert(0, 6 - fraction.size(), '0');
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fraction.empty() ? text : text + "." + fraction;
}

std::int64_t SaturatedSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace lumplg
