// In the host: the connections to a plug-in agent on another machine. Every connection is
// TLS with both sides' certificates pinned: the agent's by the fingerprint the host was given,
// the host's by the agent's list of authorised hosts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com_types.h"

namespace remote {

// Where an agent listens and the certificate it must show.
struct AgentPeer {
  std::string address;      // HOST:PORT
  std::string fingerprint;  // "SHA256:" and the 64 lower-case hex digits of the DER's digest
};

// A class that an agent serves, as it describes it.
struct RemoteClass {
  CLSID clsid{};
  bool events = false;  // of the event generators' category, else of the data generators'
  std::u16string className, progId, versionIndependentProgId;
};

// Asks the agent for a class it serves, named by its registry form or a ProgID, within
// limitMs; a failure says why in *error.
HRESULT DescribeClass(const AgentPeer& agent, const std::string& clsidOrProgId, DWORD limitMs,
                      RemoteClass* described, std::string* error);

// An object made on the agent, in a surrogate of its own there; it lives while this does.
class RemoteObject {
 public:
  // Has the agent create the class's object for riid within limitMs.
  static HRESULT Create(const AgentPeer& agent, REFCLSID clsid, REFIID riid, DWORD limitMs,
                        std::unique_ptr<RemoteObject>* object, std::string* error);
  // Ends the object's surrogate on the agent.
  virtual ~RemoteObject() = default;

  // A new connection to the object's surrogate within limitMs: *socket is a local stream
  // socket whose bytes travel over a connection of their own; the caller owns it.
  virtual HRESULT Connect(DWORD limitMs, int* socket, std::string* error) = 0;
  // Waits up to milliseconds for the end of the object's surrogate: S_OK with how it ended
  // ("killed by signal 11 (SIGSEGV)" as the agent saw it, or "connection to ADDR lost: ..."),
  // S_FALSE while it still runs.
  virtual HRESULT WaitEnded(DWORD milliseconds, std::string* how) = 0;
  // Ends the surrogate at once; later connections fail.
  virtual void Kill() = 0;
};

}  // namespace remote
