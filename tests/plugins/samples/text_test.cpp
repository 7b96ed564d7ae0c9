/*
 * Checks the text helpers that plug-ins share: conversion between UTF-8 and UTF-16, copying into
 * fixed arrays and reading a host's string up to a limit. Each test feeds a helper literal texts
 * and compares the exact result, including ill-formed and oversized input.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugins/common/utf16_text.h"

namespace {

using lum_samples::CopyText;
using lum_samples::ReadHostText;
using lum_samples::Utf16ToUtf8;
using lum_samples::Utf8ToUtf16;

struct Conversion {
  std::string utf8;
  std::u16string utf16;
};

TEST(SampleText, ConvertsBothWays) {
  const Conversion cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"Gr\xC3\xBC\xC3\x9F", u"Gr\u00FC\u00DF"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Conversion& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(SampleText, ReplacesWhatIsIllFormed) {
  // Each byte outside a well-formed sequence yields its own U+FFFD, so the three bytes of an
  // encoded surrogate give three. The literal with b is split because a hex escape would otherwise
  // take the b as a digit.
  const Conversion fromUtf8[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},                      // cut short
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xE2\x82"
       "x",
       u"\uFFFD\uFFFDx"},
  };
  for (const Conversion& c : fromUtf8) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800') + u"a"),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
}

TEST(SampleText, CopiesCutAndTerminated) {
  struct Copy {
    std::u16string text;
    std::u16string expected;
  };
  const Copy cases[] = {
      {u"abc", u"abc"},
      {u"abcd", u"abc"},
      {u"ab\U0001F600", u"ab"},  // the pair does not fit: none of it
      {u"a\U0001F600", u"a\U0001F600"},
  };
  for (const Copy& c : cases) {
    WCHAR target[4];
    // Filled with a marker so that the zeros checked below must come from CopyText. Four elements
    // leave room for three code units and the terminator.
    std::fill(std::begin(target), std::end(target), u'#');
    CopyText(c.text, target);
    EXPECT_EQ(std::u16string(AsUtf16(target)), c.expected);
    EXPECT_EQ(target[3], 0) << "the rest of the array is cleared";
  }
}

TEST(SampleText, ReadsHostTextsUpToALimit) {
  std::u16string read = u"untouched";
  EXPECT_FALSE(ReadHostText(nullptr, 10, &read));
  EXPECT_FALSE(ReadHostText(AsWideText(u"eleven char"), 10, &read));
  // Neither the null nor the text of 11 units may change the output; exactly 10 units still pass.
  EXPECT_EQ(read, u"untouched");
  EXPECT_TRUE(ReadHostText(AsWideText(u"ten chars!"), 10, &read));
  EXPECT_EQ(read, u"ten chars!");
}

}  // namespace
