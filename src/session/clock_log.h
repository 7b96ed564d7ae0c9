// The clocks of a session's plug-ins on other machines, as the platform measured them: kept for
// recording.json and its quality.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "host/general/time.h"
#include "recording/clock_measurement.h"
#include "session/session_plugins.h"

namespace lumplg {

class ClockLog {
 public:
  // plugins outlives the object.
  explicit ClockLog(const SessionPlugins& plugins) : m_plugins(plugins) {}

  // The measurements from here on are the session's: the process took those before for an
  // earlier one. Called before the plug-ins are first created, so that the measurement their
  // start was mapped with is among them.
  void Begin();
  // Whether a plug-in of the session was measured since the last look.
  bool Collect();
  // Per plug-in of the session and address, its measurements since Begin, up to stop while
  // there is one.
  std::vector<PluginClocks> Of(const std::optional<KCGenTime>& stop) const;

 private:
  const SessionPlugins& m_plugins;
  std::size_t m_first = 0;  // of the platform's measurements
  std::size_t m_seen = 0;
};

}  // namespace lumplg
