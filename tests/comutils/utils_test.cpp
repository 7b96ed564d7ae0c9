/*
 * Checks three conversions: UTF-16 C strings to std::u16string, a KCGenTime to the plain
 * tagKCIdtDateTime record, and a CLSID to its version-independent ProgID. The first two run
 * through tables of inputs and need no shared state. The ProgID tests register classes through a
 * fixture, which also compares the number of live task-memory blocks before and after, so a string
 * left allocated fails the test.
 */
#include "host/comutils/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "comutils/registry_environment.h"
#include "comutils/test_classes.h"
#include "platform/com_api.h"

namespace {

TEST(KCCuUtilsStringTest, ConvertsNullTerminatedAndBoundedTexts) {
  EXPECT_EQ(KCCuUtils::ConvertC2NString(nullptr), u"");
  EXPECT_EQ(KCCuUtils::ConvertC2NString(u"abc \u00E9"), u"abc \u00E9");
  // Has no terminator, so the bounded overload must stop at maxLength; a read of a fourth
  // character would leave the array.
  const char16_t unterminated[] = {u'a', u'b', u'c'};
  // The text ends at the first zero even though the limit of 4 would reach the c behind it.
  const char16_t early[] = {u'a', 0, u'c', 0};
  const struct {
    const char16_t* text;
    std::size_t maxLength;
    std::u16string expected;
  } cases[] = {
      {unterminated, 3, u"abc"}, {unterminated, 2, u"ab"}, {unterminated, 0, u""},
      {early, 4, u"a"},          {nullptr, 5, u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KCCuUtils::ConvertC2NString(c.text, c.maxLength), c.expected) << c.maxLength;
  }
}

TEST(KCCuUtilsDateTimeTest, FillsTheUtcFieldsOfTheInstant) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The instant -1 falls back to 23:59:59.999999 of the day before instead of giving negative
  // fields. The day before 1 January of year 0 has year -1, so the years are counted with a year
  // 0.
  const struct {
    std::int64_t microseconds;
    tagKCIdtDateTime expected;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {1797952600123456, {2026, 12, 22, 15, 16, 40, 123456, 1797952600123456, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59, 999999, -1, 0, 0}},
      {951782400000000, {2000, 2, 29, 0, 0, 0, 0, 951782400000000, 0, 0}},
      {-62167305600000000, {-1, 12, 31, 0, 0, 0, 0, -62167305600000000, 0, 0}},
      // The last and first instants whose year fits the record.
      {971890963199999999, {32767, 12, 31, 23, 59, 59, 999999, 971890963199999999, 0, 0}},
      {-1096225488000000000, {-32768, 1, 1, 0, 0, 0, 0, -1096225488000000000, 0, 0}},
      // Beyond them the calendar fields hold at the edge; the instant stays exact.
      {971890963200000000, {32767, 12, 31, 23, 59, 59, 999999, 971890963200000000, 0, 0}},
      {kMax, {32767, 12, 31, 23, 59, 59, 999999, kMax, 0, 0}},
      {-1096225488000000001, {-32768, 1, 1, 0, 0, 0, 0, -1096225488000000001, 0, 0}},
      {kMin, {-32768, 1, 1, 0, 0, 0, 0, kMin, 0, 0}},
  };
  for (const auto& c : cases) {
    tagKCIdtDateTime filled;
    // The filler makes a field that was left unwritten differ from the expected record, since
    // memcmp compares all its bytes.
    std::memset(&filled, 0xA5, sizeof filled);
    ASSERT_TRUE(
        KCCuUtils::ConvertN2CDateTime(KCGenTime::FromMicroseconds(c.microseconds), &filled));
    EXPECT_EQ(std::memcmp(&filled, &c.expected, sizeof filled), 0)
        << c.microseconds << ": " << filled.year << "-" << filled.month << "-" << filled.day << " "
        << filled.hour << ":" << filled.minute << ":" << filled.second << "." << filled.microsecond
        << " offset " << filled.utcOffsetMinutes << " reserved " << filled.reserved;
  }
  EXPECT_FALSE(KCCuUtils::ConvertN2CDateTime(KCGenTime(), nullptr));
}

class KCCuUtilsProgIdTest : public testing::Test {
 protected:
  void SetUp() override { CoTaskMemGetStats(&m_before); }
  void TearDown() override {
    // TearDown runs before m_classes is destroyed, so the unregistering is not part of the
    // comparison.
    CoTaskMemStats after;
    CoTaskMemGetStats(&after);
    EXPECT_EQ(after.liveBlocks, m_before.liveBlocks);  // every ProgID was freed
  }

  KCGenGUID Register(const char16_t* independentProgId) {
    const KCGenGUID clsid(KCGenGUID::eCreateModeNew);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The versioned
    // ProgID is the same in each case; only the independent one varies.
    EXPECT_EQ(m_classes.Register(clsid, u"Sample", u"Lum.Sample.1", independentProgId), S_OK);
    return clsid;
  }

  CoTaskMemStats m_before{};
  TestClasses m_classes;
};

TEST_F(KCCuUtilsProgIdTest, ReadsTheRegisteredVersionIndependentProgId) {
  EXPECT_EQ(KCCuUtils::IndependentProgIdFromCLSID(Register(u"Lum.Sample")), u"Lum.Sample");
}

TEST_F(KCCuUtilsProgIdTest, FallsBackToTheClsidWithoutAProgId) {
  // An empty and a null independent ProgID count alike as none. The class still has Lum.Sample.1,
  // but the fallback is the CLSID text, not that versioned name.
  const char16_t* const progIds[] = {u"", nullptr};
  for (const char16_t* progId : progIds) {
    const KCGenGUID clsid = Register(progId);
    EXPECT_EQ(KCCuUtils::IndependentProgIdFromCLSID(clsid), clsid.ToString());
  }
  const KCGenGUID unregistered(KCGenGUID::eCreateModeNew);
  EXPECT_EQ(KCCuUtils::IndependentProgIdFromCLSID(unregistered), unregistered.ToString());
}

}  // namespace
