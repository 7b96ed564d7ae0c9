/*
 * Turns texts and GUIDs into fields of a protocol line and back. Escape and Unescape are a pair,
 * as are RegistryFormOf and ParseGuid, while SplitWord takes a line apart word by word. Nothing is
 * kept between calls, and malformed input is reported by the return value.
 */
#include "remote/protocol.h"

#include <cstdio>

#include "host/general/guid.h"
#include "host/general/string_util.h"

namespace remote {

namespace {

// Upper case only, the form Escape writes.
int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string Escape(std::string_view text) {
  // The "=" keeps an empty text visible as a field. "a b%" becomes "=a%20b%25".
  std::string field = "=";
  for (const char c : text) {
    // Unsigned, since UTF-8 bytes above 0x7f could otherwise be negative and pass for control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      field += escaped;
    } else {
      field += c;
    }
  }
  return field;
}

std::optional<std::string> Unescape(std::string_view field) {
  if (field.empty() || field.front() != '=') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (field[i] != '%') {
      text += field[i];
      continue;
    }
    // Both digits must lie within the field: in "=%4", i is 1 and 3 >= 3 refuses it.
    if (i + 2 >= field.size()) return std::nullopt;
    const int high = HexValue(field[i + 1]);
    const int low = HexValue(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text;
}

std::string RegistryFormOf(const GUID& guid) {
  return kstringutil::ToUtf8(KCGenGUID(guid).ToString());
}

bool ParseGuid(std::string_view text, GUID* guid) {
  KCGenGUID parsed;
  // 36 characters and two braces make 38; longer text is refused before it is converted. On
  // failure *guid stays as it was.
  if (text.size() > 38 || !KCGenGUID::Parse(kstringutil::FromUtf8(text), &parsed)) return false;
  *guid = parsed.AsGUID();
  return true;
}

std::pair<std::string, std::string> SplitWord(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {std::string(line), ""};
  return {std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

}  // namespace remote
