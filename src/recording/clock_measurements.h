// The clocks of plug-ins on other machines, as recording.json keeps them: per plug-in where it
// ran and each measurement of its machine's clock against the recorder's; and what they come to
// in the quality.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recording/export.h"
#include "recording/quality_model.h"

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

// recording.json's "clocks" list.
RECORDING_EXPORT nlohmann::json ClocksToJson(const std::vector<PluginClocks>& clocks);

// The plug-in's line of the quality.
RECORDING_EXPORT ClockQuality ClockQualityOf(const PluginClocks& clocks);

}  // namespace lumplg
