/*
 * Checks the values of a session's configuration and sets the process's isolation, restart and
 * call limits from them. The check gathers each complaint instead of ending at the first, so a
 * front end can show them together. Applying the values does not run the check, so a caller does
 * that first.
 */
#include "session/session_config.h"

#include <algorithm>
#include <cmath>

#include "platform/surrogate_api.h"
#include "session/plugin_lookup.h"

namespace lumplg {

std::vector<std::string> SessionConfig::Problems() const {
  std::vector<std::string> problems;
  // NaN is tested by itself because every ordering comparison with it is false; infinity passes,
  // as it means until Stop.
  if (std::isnan(seconds) || seconds <= 0) problems.push_back("the length must be above 0 s");
  if (std::isnan(waitLimit) || waitLimit < 0) {
    problems.push_back("the wait limit must not be below 0 s");
  }
  if (callTimeout && (std::isnan(*callTimeout) || *callTimeout <= 0 || std::isinf(*callTimeout))) {
    problems.push_back("the call time-out must be a length above 0 s");
  }
  if (pluginPath.empty()) problems.push_back("the plug-ins' data folder is not given");
  for (const auto& [what, label] :
       {std::pair{"subject", &labels.subject}, std::pair{"task", &labels.task},
        std::pair{"session", &labels.session}}) {
    // They name files of a BIDS dataset: no separator, nothing but letters and digits.
    const bool plain = std::all_of(label->begin(), label->end(), [](unsigned char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    // An empty label passes, as all_of holds for an empty range.
    if (!plain)
      problems.push_back(std::string("the ") + what + " label must be letters and digits only");
  }
  return problems;
}

void SessionConfig::ApplyToPlatform() const {
  // Both demands come before either setting, so that a refusal leaves the process as it was.
  if (isolate) RequireSurrogates("--isolate");
  if (restart) RequireSurrogates("--restart");
  if (isolate) CoSetIsolateAll(1);
  if (restart) CoSetRestartAfterOutage(1);
  // 0.0004 s gives 0.4 ms and is raised to 1; the upper bound keeps the cast within a DWORD, whose
  // largest value is 4294967295.
  if (callTimeout) {
    // At least 1 ms: 0 would mean no limit at all.
    const auto ms = static_cast<DWORD>(std::clamp(*callTimeout * 1000.0, 1.0, 4.0e9));
    CoSetCallTimeLimit(CoCallKindPoll, ms);
    CoSetCallTimeLimit(CoCallKindLifecycle, ms);
  }
}

}  // namespace lumplg
