// lumplg register --remote: a class that a plug-in agent on another machine serves, registered
// in this host's registry as the agent describes it.
#pragma once

#include <chrono>
#include <string>

namespace lumplg {

// How the agent is named on the command line: its address and either the fingerprint of its
// certificate or the certificate's file.
struct AgentOptions {
  std::string address;
  std::string fingerprint;
  std::string certificate;
};

// Asks the agent for the class (its CLSID or ProgID there) within limit and registers it here
// with its category, names and agent. Throws CommandError with the reason.
void RegisterRemoteClass(const AgentOptions& agent, const std::string& clsidOrProgId,
                         std::chrono::seconds limit);

}  // namespace lumplg
