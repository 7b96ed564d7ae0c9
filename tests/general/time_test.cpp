/*
 * Checks the microsecond arithmetic of KCGenTime and KCGenTimeDiff, their starting values and the
 * printed UTC form. The limits of a signed 64-bit count matter throughout: sums and differences
 * stop there instead of wrapping, and both extremes must still print as dates.
 */
#include "host/general/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(KCGenTimeTest, ArithmeticSaturatesAtTheLimits) {
  // The expected results are exact unless they leave the range. 0 minus kMin would be one more
  // than kMax and is held at kMax, whereas -1 minus kMin is exactly kMax.
  struct Case {
    std::int64_t a, b, sum, difference;
  } const cases[] = {
      {1, 2, 3, -1},
      {kMax, 1, kMax, kMax - 1},
      {kMax, kMax, kMax, 0},
      {kMin, -1, kMin, kMin + 1},
      {kMin, 1, kMin + 1, kMin},
      {kMax, kMin, -1, kMax},
      {kMin, kMax, -1, kMin},
      {0, kMin, kMin, kMax},
      {-1, kMin, kMin, kMax},
  };
  // One table serves differences and points in time, so both must saturate alike, also through +=.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
    const KCGenTimeDiff a(c.a), b(c.b);
    EXPECT_EQ((a + b).GetMicroseconds(), c.sum);
    EXPECT_EQ((a - b).GetMicroseconds(), c.difference);
    const KCGenTime time = KCGenTime::FromMicroseconds(c.a);
    EXPECT_EQ((time + b).GetMicroseconds(), c.sum);
    EXPECT_EQ((time - KCGenTime::FromMicroseconds(c.b)).GetMicroseconds(), c.difference);
    KCGenTime moved = time;
    moved += b;
    EXPECT_EQ(moved.GetMicroseconds(), c.sum);
  }
}

TEST(KCGenTimeTest, StartsAtTheEpochOrNow) {
  EXPECT_EQ(KCGenTime().GetMicroseconds(), 0);
  EXPECT_EQ(KCGenTimeDiff().GetMicroseconds(), 0);
  const auto microsecondsNow = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Two readings of the system clock enclose the one under test, so no tolerance is needed.
  const std::int64_t before = microsecondsNow();
  const KCGenTime now(KCGenTime::eInitNow);
  const std::int64_t after = microsecondsNow();
  EXPECT_LE(before, now.GetMicroseconds());
  EXPECT_GE(after, now.GetMicroseconds());
  EXPECT_LE(now, KCGenTime::Now());
}

TEST(KCGenTimeTest, PrintsIso8601InUtcForEveryInstant) {
  // Instants before the epoch round down: -1 is the last microsecond of 1969. Years are numbered
  // with a year 0, so the day before it begins belongs to -0001. Years past 9999 carry a plus
  // sign. 2000 has a February 29, while 1900 had none.
  const struct {
    std::int64_t microseconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1797952600123456, "2026-12-22T15:16:40.123456Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951782400000000, "2000-02-29T00:00:00.000000Z"},
      {-2203891200000000, "1900-03-01T00:00:00.000000Z"},
      {-62135596800000000, "0001-01-01T00:00:00.000000Z"},
      {-62167305600000000, "-0001-12-31T00:00:00.000000Z"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
      {253402300800000000, "+10000-01-01T00:00:00.000000Z"},
      {kMax, "+294247-01-10T04:00:54.775807Z"},
      {kMin, "-290308-12-21T19:59:05.224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KCGenTime::FromMicroseconds(c.microseconds).ToIso8601(), c.text) << c.microseconds;
  }
}

}  // namespace
