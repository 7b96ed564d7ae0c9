/*
 * Registers a class served by an agent on another machine in the local registry. The command
 * line's options become an AgentPeer with a checked fingerprint, the agent is asked to describe
 * the class, and the answer is written as a category, a remote class and the link between the two.
 * The agent is asked before the first registry write, so a question that fails ends the command
 * with nothing written here.
 */
#include "remote_registration.h"

#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "cli_support.h"
#include "com/plugin_interfaces.h"
#include "host/comutils/utils.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "recording/text_format.h"
#include "registry/service.h"
#include "remote/agent_client.h"
#include "remote/identity.h"
#include "session/plugin_lookup.h"
#include "terminal.h"

namespace lumplg {
namespace {

// The fingerprint of the certificate in file (PEM, as lumplg keys writes it).
std::string FingerprintOfFile(const std::string& file) {
  // unique_ptr calls its deleter for a non-null pointer only, so a failed fopen needs no special
  // case; the stream is also closed when a later step throws.
  const std::unique_ptr<FILE, decltype(&std::fclose)> stream(
      std::fopen(PathFromUtf8(file).c_str(), "rb"), &std::fclose);
  if (stream == nullptr) throw CommandError("--agent-cert: cannot read '" + file + "'");
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_X509(stream.get(), nullptr, nullptr, nullptr), &X509_free);
  if (certificate == nullptr) {
    throw CommandError("--agent-cert: '" + file + "' holds no certificate in PEM form");
  }
  return remote::FingerprintOf(certificate.get());
}

remote::AgentPeer PeerOf(const AgentOptions& options) {
  remote::AgentPeer peer{options.address, options.fingerprint};
  // A certificate file wins over a fingerprint given as text. Whichever it was, the result passes
  // the same format check before it is used.
  if (!options.certificate.empty()) peer.fingerprint = FingerprintOfFile(options.certificate);
  if (!remote::IsFingerprint(peer.fingerprint)) {
    throw CommandError("--agent-fingerprint: '" + peer.fingerprint +
                       "' is not a fingerprint (SHA256: and 64 lower-case hex digits, as lumplg "
                       "keys prints it)");
  }
  return peer;
}

// The text comes from the last error, not from hr, so this belongs straight after the registry
// call that it checks.
void Registered(HRESULT hr) {
  if (FAILED(hr)) {
    throw CommandError("cannot write the registry " + RegistryPath() + ": " +
                       Utf8(KCCuUtils::GetLastErrorText()));
  }
}

}  // namespace

void RegisterRemoteClass(const AgentOptions& options, const std::string& clsidOrProgId,
                         std::chrono::seconds limit) {
  const remote::AgentPeer agent = PeerOf(options);
  remote::RemoteClass described;
  std::string error;
  // DescribeClass takes milliseconds: 30 s becomes 30000.
  const auto limitMs = static_cast<DWORD>(limit.count() * 1000);
  if (FAILED(remote::DescribeClass(agent, clsidOrProgId, limitMs, &described, &error))) {
    throw CommandError("cannot register '" + clsidOrProgId + "' of the agent at " + agent.address +
                       ": " + error);
  }
  const ComScope com;
  // The same flag picks the category and, below, its name; the two choices must stay in step.
  const CATID& category =
      described.events ? CATID_LumExternalEventGenerators : CATID_LumExternalDataGenerators;
  Registered(CoRegisterCategory(
      category, described.events ? kLumEventGeneratorCategoryName : kLumDataGeneratorCategoryName));
  Registered(CoRegisterRemoteClass(described.clsid, described.className.c_str(),
                                   described.progId.c_str(),
                                   described.versionIndependentProgId.c_str(),
                                   agent.address.c_str(), agent.fingerprint.c_str()));
  Registered(CoRegisterClassImplCategory(described.clsid, category));
  std::cout << "Registered " << Utf8(KCGenGUID(described.clsid).ToString()) << " ("
            << PrintableText(Utf8(described.className)) << ") of the agent at " << agent.address
            << " in " << RegistryPath() << "\n";
}

}  // namespace lumplg
