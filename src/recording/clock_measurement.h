// The clocks of plug-ins on other machines, as recording.json keeps them: per plug-in where it
// ran and each measurement of its machine's clock against the recorder's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumplg {

// All in microseconds.
struct ClockMeasurement {
  std::int64_t timeUs = 0;     // when, on the recorder's clock, since 1970-01-01 UTC
  std::int64_t offsetUs = 0;   // the plug-in's machine's clock minus the recorder's
  std::int64_t appliedUs = 0;  // the offset its times were mapped with until then
  std::int64_t roundTripUs = 0;
};

struct PluginClocks {
  std::string plugin;  // its display name
  std::string clsid;
  std::string address;                         // HOST:PORT
  std::vector<ClockMeasurement> measurements;  // in the order measured
};

// Whether the plug-in's times were mapped with an offset before the measurement. A proxy maps with
// none until its first measurement (its object's first, a restarted one's too), and that one is
// made before the plug-in starts: its times were not off by the whole offset, there were none.
inline bool FollowsAMapping(const ClockMeasurement& measurement) {
  return measurement.appliedUs != 0;
}

}  // namespace lumplg
