#include "surrogate/clock_estimate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

using surrogate::ClockEstimate;
using surrogate::ClockMeasurement;
using surrogate::ClockProbe;

constexpr std::int64_t kNow = 1'780'000'000'000'000;  // microseconds since 1970

// A probe sent at sent (this clock) to a clock ahead by offset, that takes out and back to
// arrive and return and answers after held on the other machine.
ClockProbe Probe(std::int64_t sent, std::int64_t offset, std::int64_t out, std::int64_t back,
                 std::int64_t held = 20) {
  const std::int64_t received = sent + out + offset;
  return {sent, received, received + held, sent + out + held + back};
}

TEST(ClockEstimateTest, TheProbeWithTheSmallestRoundTripWins) {
  struct Case {
    const char* what;
    std::vector<ClockProbe> burst;
    std::optional<ClockMeasurement> winner;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"symmetric delays give the offset exactly",
       {Probe(kNow, 5'000'000, 300, 300)},
       ClockMeasurement{kNow + 310, 5'000'000, 600}},
      {"a clock behind",
       {Probe(kNow, -42'000, 100, 100)},
       ClockMeasurement{kNow + 110, -42'000, 200}},
      {"an asymmetric delay is off by half the difference",
       {Probe(kNow, 1000, 900, 100)},
       ClockMeasurement{kNow + 510, 1000 + 400, 1000}},
      {"in a burst whose probes vary, the least delayed one",
       {Probe(kNow, 7000, 5000, 200), Probe(kNow + 6000, 7000, 150, 160),
        Probe(kNow + 7000, 7000, 200, 3000)},
       ClockMeasurement{kNow + 6000 + 165, 6995, 310}},
      {"a return before the send is no probe",
       {{kNow, kNow, kNow, kNow - 1}, Probe(kNow, 10, 50, 50)},
       ClockMeasurement{kNow + 60, 10, 100}},
      {"the other machine's time longer than the round trip",
       {{kNow, kNow, kNow + 500, kNow + 100}},
       std::nullopt},
      {"an answer before the request", {{kNow, kNow + 10, kNow + 5, kNow + 100}}, std::nullopt},
      {"readings that would overflow", {{kNow, -max, max, kNow + 100}}, std::nullopt},
      {"an offset of centuries", {Probe(kNow, std::int64_t{1} << 59, 100, 100)}, std::nullopt},
      {"a clock left at 1970",
       {Probe(kNow, -kNow, 100, 100)},
       ClockMeasurement{kNow + 110, -kNow, 200}},
      {"no probe answered", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockEstimate estimate;
    EXPECT_EQ(estimate.AddBurst(c.burst), c.winner);
    const ClockMeasurement mapped = c.winner.value_or(ClockMeasurement{});
    EXPECT_EQ(estimate.Offset(), mapped.offset);
  }
}

TEST(ClockEstimateTest, ABurstWithoutAWinnerKeepsTheEstimate) {
  ClockEstimate estimate;
  const ClockProbe good[] = {Probe(kNow, 900, 100, 100)};
  const ClockProbe bad[] = {{kNow + 5, kNow, kNow, kNow}};
  ASSERT_TRUE(estimate.AddBurst(good));
  EXPECT_FALSE(estimate.AddBurst(bad));
  EXPECT_EQ(estimate.Offset(), 900);
}

TEST(ClockEstimateTest, DriftIsTheSlopeOfTheWinnersOffsets) {
  struct Case {
    const char* what;
    double ppm;            // how fast the other clock gains
    std::int64_t noiseUs;  // asymmetry of every other burst's delays
    int bursts;
    double expected;
  };
  const Case cases[] = {
      {"none", 0, 0, 10, 0},
      {"gaining", 50, 0, 10, 50},
      {"losing", -120, 0, 10, -120},
      {"through noise", 30, 200, 40, 30},
      {"one burst tells no drift", 50, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockEstimate estimate;
    for (int i = 0; i < c.bursts; ++i) {
      const std::int64_t sent = kNow + std::int64_t{i} * 5'000'000;  // every 5 s
      const auto offset = static_cast<std::int64_t>(3'000'000 + c.ppm * (sent - kNow) / 1e6);
      const std::int64_t skew = i % 2 == 0 ? c.noiseUs : -c.noiseUs;
      const ClockProbe burst[] = {Probe(sent, offset, 400 + skew, 400 - skew),
                                  Probe(sent + 1000, offset, 2000, 2000)};
      ASSERT_TRUE(estimate.AddBurst(burst));
    }
    EXPECT_NEAR(estimate.DriftPpm(), c.expected, c.noiseUs > 0 ? 1.0 : 0.01);
  }
}

}  // namespace
