/*
 * Makes, parses, prints and orders GUIDs. Parse turns the text into one array element per hex
 * digit and then folds runs of digits into the fields; ToString goes the other way, field by
 * field, so its output parses back to the same value. The creating constructor fills the fields
 * with random bits and then stamps the version and variant over some of them.
 */
#include "host/general/guid.h"

#include <cstdint>
#include <random>
#include <tuple>

namespace {

constexpr std::size_t kBareLength = 36;  // 8-4-4-4-12 hex digits with four hyphens
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool IsHyphenPosition(std::size_t index) {
  for (std::size_t hyphen : kHyphens) {
    if (index == hyphen) return true;
  }
  return false;
}

// The 32 hex digits in text order, which is the order of the GUID's fields from Data1 on.
bool ReadDigits(std::u16string_view bare, std::uint8_t (&digits)[32]) {
  // Parse passes exactly 36 characters, so with four hyphens skipped count ends at 32 and fills
  // digits exactly; a longer text could write past the array.
  std::size_t count = 0;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    if (IsHyphenPosition(i)) {
      if (bare[i] != u'-') return false;
      continue;
    }
    const int value = HexValue(bare[i]);
    if (value < 0) return false;
    digits[count++] = static_cast<std::uint8_t>(value);
  }
  return true;
}

std::uint64_t Number(const std::uint8_t* digits, int count) {
  std::uint64_t value = 0;
  // Each digit moves the earlier ones up four bits: 1, A, F gives 0x1, 0x1A, 0x1AF.
  for (int i = 0; i < count; ++i) value = (value << 4) | digits[i];
  return value;
}

void AppendHex(std::u16string& text, std::uint64_t value, int digitCount) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  // Starts at the top digit, so leading zeros are kept: 0x1F in four digits uses shifts 12, 8, 4,
  // 0 and prints 001F.
  for (int shift = (digitCount - 1) * 4; shift >= 0; shift -= 4) {
    text.push_back(kDigits[(value >> shift) & 0xF]);
  }
}

// The tuple holds references into g, so it must not outlive g.
auto Fields(const GUID& g) {
  return std::tie(g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace

KCGenGUID::KCGenGUID(ECreateMode mode) : m_guid(GUID_NULL) {
  if (mode != eCreateModeNew) return;
  // random_device draws from the system's entropy source, so GUIDs made in different
  // processes at the same moment still differ.
  thread_local std::random_device source;
  m_guid.Data1 = source();
  const std::uint32_t middle = source();
  m_guid.Data2 = static_cast<std::uint16_t>(middle >> 16);
  m_guid.Data3 = static_cast<std::uint16_t>(middle);
  for (int i = 0; i < 8; i += 4) {
    const std::uint32_t word = source();
    for (int j = 0; j < 4; ++j) m_guid.Data4[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // The masks keep the random bits beside the fixed ones: 0xABCD becomes 0x4BCD, and a Data4[0] of
  // 0xFF becomes 0xBF.
  m_guid.Data3 = static_cast<std::uint16_t>((m_guid.Data3 & 0x0FFF) | 0x4000);   // version 4
  m_guid.Data4[0] = static_cast<std::uint8_t>((m_guid.Data4[0] & 0x3F) | 0x80);  // RFC variant
}

KCGenGUID::KCGenGUID(const GUID& guid) : m_guid(guid) {}

bool KCGenGUID::Parse(std::u16string_view text, KCGenGUID* guid) {
  if (guid == nullptr) return false;
  // Braces are dropped only as a pair; with just one the text has 37 characters and fails the
  // length check below.
  if (text.size() == kBareLength + 2 && text.front() == u'{' && text.back() == u'}') {
    text = text.substr(1, kBareLength);
  }
  std::uint8_t digits[32];
  if (text.size() != kBareLength || !ReadDigits(text, digits)) return false;
  GUID parsed;
  parsed.Data1 = static_cast<std::uint32_t>(Number(digits, 8));
  parsed.Data2 = static_cast<std::uint16_t>(Number(digits + 8, 4));
  parsed.Data3 = static_cast<std::uint16_t>(Number(digits + 12, 4));
  for (int i = 0; i < 8; ++i)
    parsed.Data4[i] = static_cast<std::uint8_t>(Number(digits + 16 + 2 * i, 2));
  // Assigned only once the whole text is accepted, so a failed Parse leaves *guid as it was.
  guid->m_guid = parsed;
  return true;
}

std::u16string KCGenGUID::ToString() const {
  std::u16string text;
  text.reserve(kBareLength + 2);
  text.push_back(u'{');
  AppendHex(text, m_guid.Data1, 8);
  text.push_back(u'-');
  AppendHex(text, m_guid.Data2, 4);
  text.push_back(u'-');
  AppendHex(text, m_guid.Data3, 4);
  text.push_back(u'-');
  AppendHex(text, m_guid.Data4[0], 2);
  AppendHex(text, m_guid.Data4[1], 2);
  text.push_back(u'-');
  for (int i = 2; i < 8; ++i) AppendHex(text, m_guid.Data4[i], 2);
  text.push_back(u'}');
  return text;
}

bool KCGenGUID::IsNull() const { return m_guid == GUID_NULL; }

bool KCGenGUID::operator==(const KCGenGUID& other) const { return m_guid == other.m_guid; }

// Field by field, so that the order is the order of the printed forms.
bool KCGenGUID::operator<(const KCGenGUID& other) const {
  return Fields(m_guid) < Fields(other.m_guid);
}
