#include "session/session_config.h"

#include <algorithm>
#include <cmath>

#include "platform/surrogate_api.h"
#include "session/plugin_lookup.h"

namespace lumplg {

std::vector<std::string> SessionConfig::Problems() const {
  std::vector<std::string> problems;
  if (std::isnan(seconds) || seconds <= 0) problems.push_back("the length must be above 0 s");
  if (std::isnan(waitLimit) || waitLimit < 0) {
    problems.push_back("the wait limit must not be below 0 s");
  }
  if (callTimeout && (std::isnan(*callTimeout) || *callTimeout <= 0 || std::isinf(*callTimeout))) {
    problems.push_back("the call time-out must be a length above 0 s");
  }
  if (pluginPath.empty()) problems.push_back("the plug-ins' data folder is not given");
  return problems;
}

void SessionConfig::ApplyToPlatform() const {
  if (isolate) RequireSurrogates("--isolate");
  if (restart) RequireSurrogates("--restart");
  if (isolate) CoSetIsolateAll(1);
  if (restart) CoSetRestartAfterOutage(1);
  if (callTimeout) {
    // At least 1 ms: 0 would mean no limit at all.
    const auto ms = static_cast<DWORD>(std::clamp(*callTimeout * 1000.0, 1.0, 4.0e9));
    CoSetCallTimeLimit(CoCallKindPoll, ms);
    CoSetCallTimeLimit(CoCallKindLifecycle, ms);
  }
}

}  // namespace lumplg
