/*
 * Checks that KCGenGUID converts between text and the Windows GUID fields without loss, in both
 * directions. Parsing always starts from a target filled with kPoison, so a success must overwrite
 * it and a refusal must leave it as it was. The later tests print known and newly created values,
 * and hold the comparison operators to the order of the printed strings.
 */
#include "host/general/guid.h"

#include <gtest/gtest.h>

#include <set>

#include "host/general/string_util.h"

namespace {

using kstringutil::ToUtf8;

// The first three groups of the text are whole numbers; the last two, B841 and B0795D2921D5, fill
// the eight trailing bytes in printed order.
constexpr GUID kSample = {
    0x8CADC10B, 0xDE5C, 0x40FE, {0xB8, 0x41, 0xB0, 0x79, 0x5D, 0x29, 0x21, 0xD5}};
// Differs from kSample in every field and every trailing byte, so a part the parser left unwritten
// shows up in the comparison.
constexpr GUID kPoison = {0xDEADBEEF, 0xDEAD, 0xBEEF, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(KCGenGUIDTest, ParsesEveryAcceptedFormIntoTheWindowsFields) {
  const std::u16string accepted[] = {
      u"{8CADC10B-DE5C-40FE-B841-B0795D2921D5}",
      u"8CADC10B-DE5C-40FE-B841-B0795D2921D5",
      u"{8cadc10b-de5c-40fe-b841-b0795d2921d5}",
      u"8cAdC10b-De5C-40fE-b841-B0795d2921D5",
  };
  for (const std::u16string& text : accepted) {
    KCGenGUID parsed(kPoison);
    ASSERT_TRUE(KCGenGUID::Parse(text, &parsed)) << ToUtf8(text);
    EXPECT_TRUE(parsed.AsGUID() == kSample) << ToUtf8(text);
    // Printing gives one form, braced and in upper case, whichever accepted form was read.
    EXPECT_EQ(parsed.ToString(), u"{8CADC10B-DE5C-40FE-B841-B0795D2921D5}");
  }
}

TEST(KCGenGUIDTest, RefusesMalformedTextAndLeavesTheTargetAlone) {
  const std::u16string refused[] = {
      u"",
      u"{}",
      u"{8CADC10B-DE5C-40FE-B841-B0795D2921D5",  // no closing brace
      u"8CADC10B-DE5C-40FE-B841-B0795D2921D5}",  // no opening brace
      u"{{8CADC10B-DE5C-40FE-B841-B0795D2921D5}}",
      u"8CADC10B-DE5C-40FE-B841-B0795D2921D",    // a digit short
      u"8CADC10B-DE5C-40FE-B841-B0795D2921D5A",  // a digit too many
      u"8CADC10G-DE5C-40FE-B841-B0795D2921D5",   // not hex
      u"8CADC10B-DE5C40FE--B841-B0795D2921D5",   // hyphen out of place
      u"8CADC10BDE5C40FEB841B0795D2921D5",       // no hyphens
      u" 8CADC10B-DE5C-40FE-B841-B0795D2921D5",
      u"+CADC10B-DE5C-40FE-B841-B0795D2921D5",
      u"\uFF18CADC10B-DE5C-40FE-B841-B0795D2921D5",  // a full-width digit
      std::u16string(u"8CADC10B-DE5C-40FE-B841-B0795D2921D\0", 36),
  };
  // The last entry is 36 units long, the length of a GUID without braces, so only its closing NUL
  // can give it away.
  for (const std::u16string& text : refused) {
    KCGenGUID target(kPoison);
    EXPECT_FALSE(KCGenGUID::Parse(text, &target)) << ToUtf8(text);
    EXPECT_TRUE(target.AsGUID() == kPoison) << ToUtf8(text);
  }
  EXPECT_FALSE(KCGenGUID::Parse(u"8CADC10B-DE5C-40FE-B841-B0795D2921D5", nullptr));
}

TEST(KCGenGUIDTest, PrintsLeadingZerosAndRoundTripsExtremes) {
  const GUID samples[] = {
      GUID_NULL,
      {0x00000001, 0x0002, 0x0003, {0, 4, 0, 0, 0, 0, 0, 5}},
      {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // The first two trailing bytes, 0 and 4, print as the group 0004; the other six print as
  // 000000000005.
  EXPECT_EQ(KCGenGUID(samples[1]).ToString(), u"{00000001-0002-0003-0004-000000000005}");
  for (const GUID& sample : samples) {
    KCGenGUID parsed(kPoison);
    ASSERT_TRUE(KCGenGUID::Parse(KCGenGUID(sample).ToString(), &parsed));
    EXPECT_EQ(parsed, KCGenGUID(sample));
  }
}

TEST(KCGenGUIDTest, NewGuidsAreRandomVersion4AndNullIsNull) {
  EXPECT_TRUE(KCGenGUID().IsNull());
  EXPECT_TRUE(KCGenGUID(KCGenGUID::eCreateModeNull).AsGUID() == GUID_NULL);
  std::set<std::u16string> seen;
  for (int i = 0; i < 1000; ++i) {
    const KCGenGUID guid(KCGenGUID::eCreateModeNew);
    EXPECT_FALSE(guid.IsNull());
    // The top four bits of Data3 carry the version, so this field reads 4xxx in hex.
    EXPECT_EQ(guid.AsGUID().Data3 >> 12, 4);
    // The top two bits are binary 10, the standard variant, so the byte lies between 0x80 and
    // 0xBF.
    EXPECT_EQ(guid.AsGUID().Data4[0] >> 6, 2);
    seen.insert(guid.ToString());
  }
  // The set drops duplicates, so a full count means that no GUID came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(KCGenGUIDTest, OrderFollowsThePrintedForm) {
  std::vector<KCGenGUID> guids;
  for (int i = 0; i < 200; ++i) guids.emplace_back(KCGenGUID::eCreateModeNew);
  // These two differ in Data3, 3 against 4, while their trailing bytes point the other way, so
  // Data3 has to decide first.
  guids.emplace_back(GUID{0x1, 0x2, 0x3, {0xFF, 0, 0, 0, 0, 0, 0, 0}});
  guids.emplace_back(GUID{0x1, 0x2, 0x4, {0, 0, 0, 0, 0, 0, 0, 0}});
  for (const KCGenGUID& a : guids) {
    for (const KCGenGUID& b : {guids.front(), guids[guids.size() - 1], guids[guids.size() - 2]}) {
      EXPECT_EQ(a < b, a.ToString() < b.ToString());
      EXPECT_EQ(a == b, a.ToString() == b.ToString());
    }
  }
}

}  // namespace
