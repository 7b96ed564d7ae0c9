// The offset between this machine's clock and another's, from probes that carry NTP's four
// timestamps: a burst of a few probes at a time, of which the one with the smallest round trip
// wins, since the least delayed probe can be least lopsided.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace surrogate {

// One probe, in microseconds since 1970: sent and returned on this machine's clock, received
// and answered on the other's.
struct ClockProbe {
  std::int64_t sent = 0;      // t0
  std::int64_t received = 0;  // t1
  std::int64_t answered = 0;  // t2
  std::int64_t returned = 0;  // t3
};

// What a probe tells, in microseconds: when (on this clock, halfway through the probe), the
// other clock minus this one, and the round trip less the other machine's own time.
struct ClockMeasurement {
  std::int64_t time = 0;
  std::int64_t offset = 0;
  std::int64_t roundTrip = 0;
  bool operator==(const ClockMeasurement&) const = default;
};

// What one probe tells; none for times that cannot be (a return before the send, an answer
// before the request, the other machine's own time longer than the whole round trip) or for
// an offset of centuries, which could not move a time without overflowing it.
std::optional<ClockMeasurement> Measure(const ClockProbe& probe);

class ClockEstimate {
 public:
  // The burst's winner, which becomes the estimate; none when no probe of it holds.
  std::optional<ClockMeasurement> AddBurst(std::span<const ClockProbe> burst);
  // The estimate that times are mapped with: the last winner's offset; 0 before any winner.
  std::int64_t Offset() const { return m_last.offset; }
  // How fast the other clock gains on this one, in parts per million: the slope of the
  // winners' offsets over their times by least squares; 0 before two winners apart in time.
  double DriftPpm() const;

 private:
  ClockMeasurement m_last;
  // The fit, updated one winner at a time (Welford's form, which stays exact over long
  // recordings): times in seconds since the first winner, offsets in microseconds.
  std::int64_t m_firstTime = 0;
  std::int64_t m_winners = 0;
  double m_meanTime = 0;
  double m_meanOffset = 0;
  double m_timeSquares = 0;  // sum of squared deviations of the times
  double m_coMoments = 0;    // sum of products of the deviations
};

}  // namespace surrogate
