/*
 * Formats UTF-16 text in the manner of printf and converts between UTF-16 and UTF-8. For format, a
 * Formatter walks the format string once, copies plain characters, parses each '%' field into a
 * FieldSpec and converts the next argument by it; numbers go through snprintf, while strings and
 * characters are padded here. Its methods share one cursor and one argument list, so both must be
 * advanced in the order of the text. The converters never fail: input that is not well formed
 * comes out as U+FFFD.
 */
#include "host/general/string_util.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace kstringutil {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
// Widths and precisions above this are refused as malformed, which keeps the output of one
// conversion bounded.
constexpr int kMaxFieldSize = 1 << 20;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// ---- format ----

enum class ELength { eNone, eChar, eShort, eLong, eLongLong, eSize };

// The unset precision is -1 because 0 is a real one: "%.0f" prints no decimals and "%.0s" prints
// nothing.
struct FieldSpec {
  std::string flags;   // any of "-+ 0#"
  int width = 0;       // 0: none
  int precision = -1;  // -1: none
  ELength length = ELength::eNone;
  char conversion = 0;
  bool LeftAligned() const { return flags.find('-') != std::string::npos; }
};

bool IsFlag(char16_t c) { return c == u'-' || c == u'+' || c == u' ' || c == u'0' || c == u'#'; }

// The same spec for snprintf, which does the numbers.
std::string NarrowSpec(const FieldSpec& spec) {
  // Indexed by the value of ELength, so the two must keep the same order.
  static constexpr const char* kLengths[] = {"", "hh", "h", "l", "ll", "z"};
  std::string narrow = "%" + spec.flags;
  if (spec.width > 0) narrow += std::to_string(spec.width);
  if (spec.precision >= 0) narrow += "." + std::to_string(spec.precision);
  narrow += kLengths[static_cast<int>(spec.length)];
  narrow.push_back(spec.conversion);
  return narrow;
}

// T must be the type that the length and conversion in spec name, as snprintf reads the value by
// the spec alone. The first call only measures, the second prints.
template <typename T>
bool AppendPrinted(std::u16string& target, const FieldSpec& spec, T value) {
  const std::string narrow = NarrowSpec(spec);
  const int size = std::snprintf(nullptr, 0, narrow.c_str(), value);
  if (size < 0) return false;
  // One more than size, for the terminating zero that snprintf writes; it is not appended to the
  // target.
  std::string printed(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(printed.data(), printed.size(), narrow.c_str(), value);
  target.append(printed.begin(), printed.begin() + size);  // ASCII only
  return true;
}

class Formatter {
 public:
  // Keeps a reference and pointers, so the target, the format string and the argument list must
  // outlive the Formatter.
  Formatter(std::u16string& target, const char16_t* fmt, va_list* args)
      : m_target(target), m_cursor(fmt), m_args(args) {}

  int Run();

 private:
  bool ParseSpec(FieldSpec* spec);
  bool ParseField(int* value);
  void ParseLength(FieldSpec* spec);
  bool Convert(const FieldSpec& spec);
  void AppendPadded(std::u16string_view text, const FieldSpec& spec);
  void AppendString(const FieldSpec& spec);
  bool AppendSigned(const FieldSpec& spec);
  bool AppendUnsigned(const FieldSpec& spec);

  std::u16string& m_target;
  const char16_t* m_cursor;
  va_list* m_args;
};

// Returns the length in UTF-16 units, or -1 at the first malformed field; the text written before
// that field stays in the target.
int Formatter::Run() {
  while (*m_cursor != 0) {
    if (*m_cursor != u'%') {
      m_target.push_back(*m_cursor++);
      continue;
    }
    ++m_cursor;
    FieldSpec spec;
    if (!ParseSpec(&spec) || !Convert(spec)) return -1;
  }
  return m_target.size() > static_cast<std::size_t>(INT_MAX) ? -1
                                                             : static_cast<int>(m_target.size());
}

// Reads flags, width, precision, length and conversion in that order. "%-8.3ls" gives flags "-",
// width 8, precision 3, length eLong and conversion 's'.
bool Formatter::ParseSpec(FieldSpec* spec) {
  while (IsFlag(*m_cursor)) spec->flags.push_back(static_cast<char>(*m_cursor++));
  if (!ParseField(&spec->width)) return false;
  if (spec->width < 0) {  // a negative '*' width means left alignment, as printf has it
    spec->flags.push_back('-');
    // INT_MIN has no positive counterpart in an int; INT_MAX takes its place and is then refused
    // by the size check.
    spec->width = spec->width == INT_MIN ? INT_MAX : -spec->width;
  }
  if (*m_cursor == u'.') {
    ++m_cursor;
    // A dot without digits means precision 0, since ParseField leaves the value alone when it
    // finds none.
    spec->precision = 0;
    if (!ParseField(&spec->precision)) return false;
    if (spec->precision < 0) spec->precision = -1;  // a negative '*' precision is none
  }
  // Digits were already bounded in ParseField; this catches the values that came through '*'.
  if (spec->width > kMaxFieldSize || spec->precision > kMaxFieldSize) return false;
  ParseLength(spec);
  // The format may end inside a field, and a character beyond ASCII would lose bits in the cast to
  // char.
  if (*m_cursor == 0 || *m_cursor >= 0x80) return false;
  spec->conversion = static_cast<char>(*m_cursor++);
  return true;
}

// A '*' (the value is the next argument) or digits, if any; false when the digits overflow.
bool Formatter::ParseField(int* value) {
  if (*m_cursor == u'*') {
    ++m_cursor;
    *value = va_arg(*m_args, int);
    return true;
  }
  if (*m_cursor < u'0' || *m_cursor > u'9') return true;
  int number = 0;
  while (*m_cursor >= u'0' && *m_cursor <= u'9') {
    number = number * 10 + (*m_cursor++ - u'0');
    // Checked after every digit, so number is at most 1048576 before the next multiplication and
    // cannot overflow an int.
    if (number > kMaxFieldSize) return false;
  }
  *value = number;
  return true;
}

// Takes the longest match, so "ll" is not read as "l" with a conversion 'l'. Without a length
// letter the cursor stays put.
void Formatter::ParseLength(FieldSpec* spec) {
  const auto take = [this](char16_t c) {
    if (*m_cursor != c) return false;
    ++m_cursor;
    return true;
  };
  if (take(u'h')) {
    spec->length = take(u'h') ? ELength::eChar : ELength::eShort;
  } else if (take(u'l')) {
    spec->length = take(u'l') ? ELength::eLongLong : ELength::eLong;
  } else if (take(u'z')) {
    spec->length = ELength::eSize;
  }
}

bool Formatter::Convert(const FieldSpec& spec) {
  const char c = spec.conversion;
  // Consumes no argument; flags and width before the second '%' are accepted and have no effect.
  if (c == '%') {
    m_target.push_back(u'%');
    return true;
  }
  if (c == 's') {
    AppendString(spec);
    return true;
  }
  if (c == 'c') {
    // A char16_t passed through the ellipsis is promoted to int, so it has to be fetched as one.
    const char16_t character = static_cast<char16_t>(va_arg(*m_args, int));
    AppendPadded(std::u16string_view(&character, 1), spec);
    return true;
  }
  if (c == 'd' || c == 'i') return AppendSigned(spec);
  if (c == 'u' || c == 'x' || c == 'X' || c == 'o') return AppendUnsigned(spec);
  if (std::string_view("fFeEgG").find(c) != std::string_view::npos) {
    // 'l' changes nothing for a double; long double is not supported.
    if (spec.length != ELength::eNone && spec.length != ELength::eLong) return false;
    return AppendPrinted(m_target, spec, va_arg(*m_args, double));
  }
  return false;
}

// Pads with spaces only and counts UTF-16 units: width 5 and "abc" give two spaces, before the
// text or, with '-', after it. A longer text is not cut.
void Formatter::AppendPadded(std::u16string_view text, const FieldSpec& spec) {
  const std::size_t width = static_cast<std::size_t>(spec.width);
  const std::size_t padding = width > text.size() ? width - text.size() : 0;
  if (!spec.LeftAligned()) m_target.append(padding, u' ');
  m_target.append(text);
  if (spec.LeftAligned()) m_target.append(padding, u' ');
}

void Formatter::AppendString(const FieldSpec& spec) {
  const char16_t* text = va_arg(*m_args, const char16_t*);
  // The whole text is copied before the precision cuts it, so it must end in a zero even when a
  // precision is given.
  std::u16string value = text == nullptr ? std::u16string(u"(null)") : std::u16string(text);
  if (spec.precision >= 0) value = truncate(value, static_cast<std::size_t>(spec.precision));
  AppendPadded(value, spec);
}

// char and short arrive promoted to int; snprintf narrows them again by the same spec.
bool Formatter::AppendSigned(const FieldSpec& spec) {
  switch (spec.length) {
    case ELength::eLong:
      return AppendPrinted(m_target, spec, va_arg(*m_args, long));
    case ELength::eLongLong:
      return AppendPrinted(m_target, spec, va_arg(*m_args, long long));
    case ELength::eSize:
      // The signed type for "%zd"; AppendUnsigned fetches size_t for the same length.
      return AppendPrinted(m_target, spec, va_arg(*m_args, std::ptrdiff_t));
    default:
      return AppendPrinted(m_target, spec, va_arg(*m_args, int));
  }
}

bool Formatter::AppendUnsigned(const FieldSpec& spec) {
  switch (spec.length) {
    case ELength::eLong:
      return AppendPrinted(m_target, spec, va_arg(*m_args, unsigned long));
    case ELength::eLongLong:
      return AppendPrinted(m_target, spec, va_arg(*m_args, unsigned long long));
    case ELength::eSize:
      return AppendPrinted(m_target, spec, va_arg(*m_args, std::size_t));
    default:
      return AppendPrinted(m_target, spec, va_arg(*m_args, unsigned int));
  }
}

// ---- UTF-8 ----

void AppendUtf8(std::string& out, char32_t c) {
  // The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // The 20 bits left after subtracting 0x10000 are split in halves: U+1F600 leaves 0xF600,
    // giving D83D and DE00.
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}

struct LeadByte {
  int length;  // of the whole sequence; 0 for a byte that starts none
  std::uint8_t secondMin;
  std::uint8_t secondMax;
};

// The ranges of the second byte exclude overlong forms, surrogates and values above
// U+10FFFF (Unicode's table of well-formed UTF-8).
LeadByte Classify(std::uint8_t lead) {
  // C0 and C1 could only start overlong forms, so they fall through to length 0, as do
  // continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  // Must come before the E1 to EF range, which includes ED and would let encoded surrogates
  // through.
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes one sequence at text[*pos] and moves past it; an ill-formed one yields U+FFFD
// and is left at its longest valid start (the maximal subpart), as Unicode recommends.
char32_t DecodeOne(std::string_view text, std::size_t* pos) {
  const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte((*pos)++);
  if (lead < 0x80) return lead;
  const LeadByte kind = Classify(lead);
  if (kind.length == 0) return kReplacementCharacter;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4.
  char32_t c = lead & (0xFF >> (kind.length + 1));
  for (int i = 1; i < kind.length; ++i) {
    if (*pos >= text.size()) return kReplacementCharacter;
    const std::uint8_t next = byte(*pos);
    const std::uint8_t min = i == 1 ? kind.secondMin : 0x80;
    const std::uint8_t max = i == 1 ? kind.secondMax : 0xBF;
    // The offending byte is not consumed, so the next call decodes it afresh: E2 82 41 yields one
    // U+FFFD and then 'A'.
    if (next < min || next > max) return kReplacementCharacter;
    c = (c << 6) | (next & 0x3F);
    ++*pos;
  }
  return c;
}

}  // namespace

int format(std::u16string& target, const char16_t* fmt, ...) {
  // Cleared before anything is read, so neither fmt nor a string argument may point into target.
  target.clear();
  if (fmt == nullptr) return -1;
  va_list args;
  va_start(args, fmt);
  // Passed by pointer, so that each va_arg in the Formatter's methods moves the same list on.
  const int length = Formatter(target, fmt, &args).Run();
  va_end(args);
  return length;
}

std::u16string truncate(const std::u16string& text, std::size_t maxLength) {
  if (text.size() <= maxLength) return text;
  std::size_t cut = maxLength;
  // Keeps a surrogate pair whole by dropping its first half too: a lone pair cut to length 1 gives
  // an empty text. Reading text[cut] is in range, as the text is longer than maxLength here.
  if (cut > 0 && IsHighSurrogate(text[cut - 1]) && IsLowSurrogate(text[cut])) --cut;
  return text.substr(0, cut);
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // Joins the pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200,
      // which is U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = kReplacementCharacter;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: a sequence never gives more units than it has bytes, four bytes
  // making two units at most.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) AppendUtf16(out, DecodeOne(text, &pos));
  return out;
}

}  // namespace kstringutil
