#include "session/session_config.h"

#include <cmath>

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

}  // namespace lumplg
