/*
 * Picks one session's clock measurements out of the list that the platform enumerates. Begin notes
 * the list's length, Collect moves m_seen to its end, and Of groups what follows m_first by
 * plug-in and address. These are positions in a list fetched afresh each time, so they hold only
 * while it grows at its end.
 */
#include "session/clock_log.h"

#include <algorithm>
#include <string>

#include "platform/surrogate_api.h"
#include "recording/text_format.h"

namespace lumplg {

namespace {

struct PlatformMeasurement {
  KCGenGUID clsid;
  std::string address;
  ClockMeasurement measurement;
};

std::vector<PlatformMeasurement> Measurements() {
  std::vector<PlatformMeasurement> all;
  CoEnumClockMeasurements(
      [](void* context, REFCLSID clsid, const char* address, std::int64_t time, std::int64_t offset,
         std::int64_t applied, std::int64_t roundTrip) {
        // The address is copied into a string, with null becoming empty.
        static_cast<std::vector<PlatformMeasurement>*>(context)->push_back(
            {clsid, address != nullptr ? address : "", {time, offset, applied, roundTrip}});
      },
      &all);
  return all;
}

}  // namespace

void ClockLog::Begin() {
  m_first = Measurements().size();
  m_seen = m_first;
}

bool ClockLog::Collect() {
  const std::vector<PlatformMeasurement> all = Measurements();
  const std::vector<const PluginRecord*> plugins = m_plugins.Records();
  bool any = false;
  for (; m_seen < all.size(); ++m_seen) {
    // After a match the comparing stops but the loop runs on, so that m_seen still reaches the
    // end.
    any = any || std::any_of(plugins.begin(), plugins.end(), [&](const PluginRecord* plugin) {
            return plugin->info.GetClsid() == all[m_seen].clsid;
          });
  }
  return any;
}

std::vector<PluginClocks> ClockLog::Of(const std::optional<KCGenTime>& stop) const {
  const std::vector<PlatformMeasurement> all = Measurements();
  std::vector<PluginClocks> clocks;
  for (const PluginRecord* plugin : m_plugins.Records()) {
    const std::string clsid = Utf8(plugin->info.GetClsid().ToString());
    for (std::size_t i = m_first; i < all.size(); ++i) {
      const PlatformMeasurement& taken = all[i];
      if (!(taken.clsid == plugin->info.GetClsid())) continue;
      // A measurement taken exactly at stop is kept.
      if (stop && taken.measurement.timeUs > stop->GetMicroseconds()) continue;
      auto entry = std::find_if(clocks.begin(), clocks.end(), [&](const PluginClocks& c) {
        return c.clsid == clsid && c.address == taken.address;
      });
      // Entries are made on the first match, so a plug-in without measurements has none.
      if (entry == clocks.end()) {
        clocks.push_back({Utf8(plugin->info.GetDisplayName()), clsid, taken.address, {}});
        entry = clocks.end() - 1;
      }
      entry->measurements.push_back(taken.measurement);
    }
  }
  return clocks;
}

}  // namespace lumplg
