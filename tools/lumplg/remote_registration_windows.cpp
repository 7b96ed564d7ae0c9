// The Windows build reaches no plug-in agent.
#include "cli_support.h"
#include "remote_registration.h"

namespace lumplg {

void RegisterRemoteClass(const AgentOptions&, const std::string&, std::chrono::seconds) {
  throw CommandError("--remote: remote plug-ins are not built for this platform");
}

}  // namespace lumplg
