// The surrogates that were lost while a session ran, as the platform tells them: taken in as
// they come, told, and kept for recording.json.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/general/time.h"
#include "session/session_plugins.h"
#include "session/session_result.h"

namespace lumplg {

class OutageLog {
 public:
  // All three outlive the object; problems gets the outages of classes that are no plug-in of
  // the session.
  OutageLog(SessionPlugins& plugins, SessionObserver& observer, std::vector<std::string>& problems)
      : m_plugins(plugins), m_observer(observer), m_problems(problems) {}

  // How many outages the process has had so far.
  static std::size_t PlatformCount();
  // A plug-in of this recording that was lost while it described itself for the listing has
  // had an outage; the recording goes on with its own object. Other plug-ins' are not its
  // concern.
  void TakeListing(std::size_t before);
  // Takes in the outages since the last look and tells them; true when there were any. start:
  // the recording's start, once it has started.
  bool Collect(const std::optional<KCGenTime>& start);

  const std::vector<SessionOutage>& All() const { return m_outages; }
  nlohmann::json Json() const;

 private:
  struct PlatformOutage;
  static std::vector<PlatformOutage> Outages();
  void Take(const PlatformOutage& outage, const std::optional<KCGenTime>& start, bool ofListing);

  SessionPlugins& m_plugins;
  SessionObserver& m_observer;
  std::vector<std::string>& m_problems;
  std::vector<SessionOutage> m_outages;
  std::size_t m_seen = 0;  // of the platform's outages, taken in or not ours
};

}  // namespace lumplg
