/*
 * Pins down formatting, truncation and UTF-8 conversion for UTF-16 strings. The formatting tests
 * go through two helpers, one for a complete result and its length, one for a refusal that returns
 * -1 but keeps the text made so far. The other tests mostly run tables of inputs, chosen around
 * surrogate pairs and the limits of UTF-8. Comparisons in the helpers are made in UTF-8 so that a
 * failure prints readable text.
 */
#include "host/general/string_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

using kstringutil::format;
using kstringutil::FromUtf8;
using kstringutil::ToUtf8;
using kstringutil::truncate;

// The returned length counts UTF-16 units, not characters: U+1F600 adds two.
template <typename... Args>
void ExpectFormat(const std::u16string& expected, const char16_t* fmt, Args... args) {
  // Text already in the target must be replaced, not appended to.
  std::u16string target = u"left over";
  const int length = format(target, fmt, args...);
  EXPECT_EQ(ToUtf8(target), ToUtf8(expected)) << "format " << ToUtf8(fmt);
  EXPECT_EQ(length, static_cast<int>(expected.size())) << "format " << ToUtf8(fmt);
}

// The argument before is what the format produced ahead of the bad conversion: "%d%" with 1 leaves
// "1". The old content of the target is gone even then, also for a null format.
template <typename... Args>
void ExpectMalformed(const std::u16string& before, const char16_t* fmt, Args... args) {
  std::u16string target = u"left over";
  EXPECT_EQ(format(target, fmt, args...), -1) << "format " << ToUtf8(fmt);
  EXPECT_EQ(ToUtf8(target), ToUtf8(before)) << "format " << ToUtf8(fmt);
}

TEST(KStringUtilFormatTest, FormatsLikeSwprintf) {
  ExpectFormat(u"", u"");
  ExpectFormat(u"plain \u00FC\U0001F600", u"plain \u00FC\U0001F600");
  ExpectFormat(u"100%", u"%d%%", 100);
  // The width includes the sign: -42 in %05d becomes -0042, five characters.
  ExpectFormat(u"[   42|42   |-0042|+5| 5|7]", u"[%5d|%-5d|%05d|%+d|% d|%i]", 42, 42, -42, 5, 5, 7);
  ExpectFormat(u"4294967295 ff 0XFF 17", u"%u %x %#X %o", 4294967295u, 255u, 255u, 15u);
  ExpectFormat(u"-2147483648", u"%d", INT_MIN);
  // long is 64 bits on Linux, 32 on Windows.
  ExpectFormat(FromUtf8(std::to_string(LONG_MIN) + " " + std::to_string(ULONG_MAX)), u"%ld %lu",
               LONG_MIN, ULONG_MAX);
  ExpectFormat(u"-9223372036854775808 18446744073709551615", u"%lld %llu", LLONG_MIN, ULLONG_MAX);
  // The length modifiers narrow the argument first: 257 is 0x101 and keeps its low byte, 1; 65535
  // as a signed 16-bit number is -1.
  ExpectFormat(u"1 -1 123", u"%hhd %hd %zu", 257, 65535, std::size_t{123});
  ExpectFormat(u"0003.142|1.234568e+04|0.0001|1E+20", u"%08.3f|%e|%g|%G", 3.14159, 12345.678,
               0.0001, 1e20);
  ExpectFormat(u"w\u00F6rld|(null)|ab|x     |     x", u"%s|%s|%.2s|%-6s|%6s", u"w\u00F6rld",
               static_cast<const char16_t*>(nullptr), u"abc", u"x", u"x");
  // Precision counts UTF-16 units, so the pair uses up both and the z is dropped.
  ExpectFormat(u"\U0001F600", u"%.2s", u"\U0001F600z");
  ExpectFormat(u"", u"%.1s", u"\U0001F600");  // a pair is not cut in half
  ExpectFormat(u"\u00E9|  z|z  ", u"%c|%3c|%-3c", u'\u00E9', u'z', u'z');
  // A star takes its number from the arguments. A negative width, -4, means left-aligned in 4; a
  // negative precision counts as not given, so the default of six decimals applies.
  ExpectFormat(u"   7|7   |7   |3.14|3.141590", u"%*d|%-*d|%*d|%.*f|%.*f", 4, 7, 4, 7, -4, 7, 2,
               3.14159, -1, 3.14159);
  ExpectFormat(u"a\u00FCb12c", u"a%sb%dc", u"\u00FC", 12);
}

TEST(KStringUtilFormatTest, RefusesMalformedFormatsKeepingWhatCameBefore) {
  ExpectMalformed(u"", u"%");
  ExpectMalformed(u"ab", u"ab%q");
  ExpectMalformed(u"1", u"%d%", 1);
  ExpectMalformed(u"", u"%5");
  ExpectMalformed(u"", u"%Lf", 1.0);
  ExpectMalformed(u"", u"%n", nullptr);
  ExpectMalformed(u"", u"%99999999999d", 1);
  ExpectMalformed(u"", u"%.99999999999f", 1.0);
  // A width that fits an int can still be refused; nothing is padded.
  ExpectMalformed(u"", u"%*d", INT_MAX, 1);
  ExpectMalformed(u"", u"%\u00FC");
  ExpectMalformed(u"", nullptr);
}

// A cut that would fall between the halves of a pair moves back by one unit: "a", U+1F600, "b" cut
// at 2 gives "a", while 3 has room for the whole pair.
TEST(KStringUtilTruncateTest, CutsAtMostToTheLengthAndKeepsPairsWhole) {
  const struct {
    std::u16string text;
    std::size_t maxLength;
    std::u16string expected;
  } cases[] = {
      {u"abcdef", 3, u"abc"},
      {u"abc", 3, u"abc"},
      {u"abc", 10, u"abc"},
      {u"abc", 0, u""},
      {u"", 5, u""},
      {u"a\U0001F600b", 2, u"a"},
      {u"a\U0001F600b", 3, u"a\U0001F600"},
      {u"\xDC00\xDC00", 1, u"\xDC00"},  // no pair, so nothing to protect
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate(c.text, c.maxLength), c.expected) << ToUtf8(c.text) << " " << c.maxLength;
  }
}

TEST(KStringUtilUtf8Test, RoundTripsEveryPlane) {
  // The first and last code points of each encoded length, from one byte to four, with U+D7FF and
  // U+E000 on either side of the surrogate range.
  const std::u16string text = u"a\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF";
  const std::string utf8 = ToUtf8(text);
  EXPECT_EQ(utf8,
            "a\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
            "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(FromUtf8(utf8), text);
  // The explicit lengths keep the NUL inside the strings; a plain literal would end there.
  EXPECT_EQ(FromUtf8(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(KStringUtilUtf8Test, LoneSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(ToUtf8(u"a\xD800"), "a\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(u"\xDC00z"), "\xEF\xBF\xBDz");
  // The first high surrogate is followed by another one and stands alone; the second pairs with
  // the low one to give U+10FFFF.
  EXPECT_EQ(ToUtf8(u"\xDBFF\xDBFF\xDFFF"), "\xEF\xBF\xBD\xF4\x8F\xBF\xBF");
}

// A sequence that is valid as far as it goes but breaks off gives one replacement: E2 82 before
// "b". A byte that cannot follow its lead ends the sequence at once, so E0 80 80 gives three, one
// for each byte.
TEST(KStringUtilUtf8Test, IllFormedInputBecomesReplacementCharacters) {
  const std::u16string r = u"\uFFFD";
  const struct {
    std::string input;
    std::u16string expected;
  } cases[] = {
      {"\xC0\x80", r + r},                  // overlong NUL
      {"\xC1\xBF", r + r},                  // overlong
      {"\xE0\x80\x80", r + r + r},          // overlong three bytes
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xF0\x80\x80\x80", r + r + r + r},  // overlong four bytes
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xFF", r},
      {"\x80", r},  // continuation without a lead
      {"a\xE2\x82"
       "b",
       u"a" + r + u"b"},  // truncated: one character for the start
      {"\xE2\x82", r},
      {"\xF0\x9F\x98", r},
      {"\xE2\x82\xAC\xE2", u"\u20AC" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromUtf8(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

}  // namespace
