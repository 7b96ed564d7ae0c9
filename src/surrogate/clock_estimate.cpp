/*
 * Turns probe timestamps into a clock offset and a drift. Measure rejects impossible probes,
 * AddBurst keeps the burst's quickest one and feeds it to a running least-squares fit, and
 * DriftPpm reads the slope from the fit's sums.
 */
#include "surrogate/clock_estimate.h"

namespace surrogate {

namespace {

// Beyond any clock's reading (36 000 years): within it, the probe's sums and differences fit.
constexpr std::int64_t kMostReadingUs = std::int64_t{1} << 60;
// Two centuries: a clock left at 1970 is still within it.
constexpr std::int64_t kMostOffsetUs = std::int64_t{200} * 366 * 24 * 3600 * 1000000;

bool Readable(std::int64_t reading) {
  return reading >= -kMostReadingUs && reading <= kMostReadingUs;
}

}  // namespace

std::optional<ClockMeasurement> Measure(const ClockProbe& probe) {
  const std::int64_t t0 = probe.sent, t1 = probe.received, t2 = probe.answered, t3 = probe.returned;
  // Must precede the arithmetic: within the limit the sums stay at or below 2^62.
  if (!Readable(t0) || !Readable(t1) || !Readable(t2) || !Readable(t3)) return std::nullopt;
  const std::int64_t roundTrip = (t3 - t0) - (t2 - t1);
  if (t3 < t0 || t2 < t1 || roundTrip < 0) return std::nullopt;
  // Sent 100, received 1110, answered 1120, returned 130: round trip 30 - 10 = 20, offset (1010 +
  // 990) / 2 = 1000, time 115.
  const std::int64_t offset = ((t1 - t0) + (t2 - t3)) / 2;
  if (offset > kMostOffsetUs || offset < -kMostOffsetUs) return std::nullopt;
  return ClockMeasurement{t0 + (t3 - t0) / 2, offset, roundTrip};
}

std::optional<ClockMeasurement> ClockEstimate::AddBurst(std::span<const ClockProbe> burst) {
  std::optional<ClockMeasurement> winner;
  for (const ClockProbe& probe : burst) {
    const auto measured = Measure(probe);
    // On equal round trips the earlier probe stays.
    if (measured && (!winner || measured->roundTrip < winner->roundTrip)) winner = measured;
  }
  if (!winner) return std::nullopt;
  if (m_winners == 0) m_firstTime = winner->time;
  ++m_winners;
  const double time = static_cast<double>(winner->time - m_firstTime) / 1e6;
  const double timeDeviation = time - m_meanTime;
  m_meanTime += timeDeviation / static_cast<double>(m_winners);
  m_meanOffset +=
      (static_cast<double>(winner->offset) - m_meanOffset) / static_cast<double>(m_winners);
  // One factor uses the mean before this winner, the other the mean after it; the update depends
  // on that order.
  m_timeSquares += timeDeviation * (time - m_meanTime);
  m_coMoments += timeDeviation * (static_cast<double>(winner->offset) - m_meanOffset);
  m_last = *winner;
  return winner;
}

double ClockEstimate::DriftPpm() const {
  // Microseconds of offset per second of time are parts per million.
  return m_timeSquares > 0 ? m_coMoments / m_timeSquares : 0;
}

}  // namespace surrogate
