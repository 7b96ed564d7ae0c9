/*
 * Turns a GUID into its braced text and back by way of a 16-byte array in printing order. Writing
 * and reading walk the same shape string, in which X stands for a hex digit and the rest is
 * literal; nibble n belongs to byte n / 2, high half first. Parsing fills a local array and writes
 * the caller's GUID only after the last character has matched.
 */
#include "platform/registry_form.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// The 16 bytes of a GUID in the order its registry form prints them.
using GuidBytes = std::array<std::uint8_t, 16>;

GuidBytes ToBytes(const GUID& guid) {
  GuidBytes bytes{};
  // Shifts make the byte order independent of the machine's: Data1 0x8CADC10B gives 8C, AD, C1,
  // 0B.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(guid.Data1 >> (24 - 8 * i));
  for (int i = 0; i < 2; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(guid.Data2 >> (8 - 8 * i));
    bytes[6 + i] = static_cast<std::uint8_t>(guid.Data3 >> (8 - 8 * i));
  }
  std::memcpy(&bytes[8], guid.Data4, 8);
  return bytes;
}

GUID FromBytes(const GuidBytes& bytes) {
  GUID guid{};
  for (int i = 0; i < 4; ++i) guid.Data1 = (guid.Data1 << 8) | bytes[i];
  guid.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid.Data4, &bytes[8], 8);
  return guid;
}

constexpr std::string_view kRegistryFormShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

}  // namespace

namespace platform_internal {

std::string RegistryForm(const GUID& guid) {
  const GuidBytes bytes = ToBytes(guid);
  std::string text(kRegistryFormShape);
  std::size_t nibble = 0;
  for (char& c : text) {
    if (c != 'X') continue;
    const std::uint8_t byte = bytes[nibble / 2];
    c = kHexDigits[nibble % 2 == 0 ? byte >> 4 : byte & 0xF];
    ++nibble;
  }
  return text;
}

bool ParseRegistryForm(std::string_view text, GUID* guid) {
  if (text.size() != kRegistryFormShape.size()) return false;
  GuidBytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kRegistryFormShape[i] != 'X') {
      if (text[i] != kRegistryFormShape[i]) return false;
      continue;
    }
    const std::size_t value = kHexDigits.find(text[i]);
    if (value == std::string_view::npos) return false;
    // The first digit moves up when the second arrives: B then 7 gives 0x0B, then 0xB7.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | value);
    ++nibble;
  }
  *guid = FromBytes(bytes);
  return true;
}

}  // namespace platform_internal
