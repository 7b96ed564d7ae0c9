#include <algorithm>
#include <cmath>

#include "host/general/time.h"
#include "recording/recording_quality.h"

namespace lumplg {

namespace {

constexpr double kMicrosecondsPerMillisecond = 1e3;
constexpr double kMicrosecondsPerSecond = 1e6;

// The slope of the offset over time by least squares, in microseconds per second: parts per
// million. None without two measurements at different times.
std::optional<double> DriftPpm(const std::vector<ClockMeasurement>& measurements) {
  // From the first measurement on, so that no sum loses the small differences to the large
  // absolute values.
  const ClockMeasurement& first = measurements.front();
  const auto x = [&](const ClockMeasurement& m) {
    return static_cast<double>(m.timeUs - first.timeUs) / kMicrosecondsPerSecond;
  };
  const auto y = [&](const ClockMeasurement& m) {
    return static_cast<double>(m.offsetUs) - static_cast<double>(first.offsetUs);
  };
  double meanX = 0;
  double meanY = 0;
  for (const ClockMeasurement& m : measurements) {
    meanX += x(m);
    meanY += y(m);
  }
  const auto n = static_cast<double>(measurements.size());
  meanX /= n;
  meanY /= n;
  double covariance = 0;
  double variance = 0;
  for (const ClockMeasurement& m : measurements) {
    covariance += (x(m) - meanX) * (y(m) - meanY);
    variance += (x(m) - meanX) * (x(m) - meanX);
  }
  if (!(variance > 0)) return std::nullopt;
  return covariance / variance;
}

double Milliseconds(double us) { return us / kMicrosecondsPerMillisecond; }

}  // namespace

nlohmann::json ClocksToJson(const std::vector<PluginClocks>& clocks) {
  nlohmann::json list = nlohmann::json::array();
  for (const PluginClocks& plugin : clocks) {
    nlohmann::json measurements = nlohmann::json::array();
    for (const ClockMeasurement& m : plugin.measurements) {
      measurements.push_back({{"time", KCGenTime::FromMicroseconds(m.timeUs).ToIso8601()},
                              {"time_us", m.timeUs},
                              {"offset_us", m.offsetUs},
                              {"applied_us", m.appliedUs},
                              {"round_trip_us", m.roundTripUs}});
    }
    list.push_back({{"plugin", plugin.plugin},
                    {"clsid", plugin.clsid},
                    {"address", plugin.address},
                    {"measurements", measurements}});
  }
  return list;
}

ClockQuality ClockQualityOf(const PluginClocks& clocks) {
  ClockQuality quality;
  quality.plugin = clocks.plugin;
  quality.clsid = clocks.clsid;
  quality.address = clocks.address;
  quality.measurements = std::ssize(clocks.measurements);
  if (clocks.measurements.empty()) return quality;
  quality.offsetMs = Milliseconds(static_cast<double>(clocks.measurements.back().offsetUs));
  quality.driftPpm = DriftPpm(clocks.measurements);
  for (const ClockMeasurement& m : clocks.measurements) {
    quality.largestRoundTripMs =
        std::max(quality.largestRoundTripMs, Milliseconds(static_cast<double>(m.roundTripUs)));
    if (!FollowsAMapping(m)) continue;
    // In doubles: the figures of a machine far off may be anything a 64-bit number holds.
    const double off = static_cast<double>(m.offsetUs) - static_cast<double>(m.appliedUs);
    quality.largestMappingErrorMs =
        std::max(quality.largestMappingErrorMs, Milliseconds(std::abs(off)));
  }
  return quality;
}

}  // namespace lumplg
