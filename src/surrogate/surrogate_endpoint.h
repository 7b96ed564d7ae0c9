// In the host: the surrogate that a proxy's link reaches, a process of this machine or an
// object on a plug-in agent (which runs it in a surrogate of its own there).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/com_types.h"
#include "remote/agent_client.h"

namespace surrogate {

class SurrogateEndpoint {
 public:
  // Releases the surrogate: it releases its object and ends.
  virtual ~SurrogateEndpoint() = default;

  // A new connection to the surrogate within limitMs; the caller owns *socket. A failure says
  // why in *error.
  virtual HRESULT Connect(DWORD limitMs, int* socket, std::string* error) = 0;
  // Waits up to milliseconds for the surrogate to end: S_OK with how it ended, S_FALSE while
  // it runs.
  virtual HRESULT WaitEnded(DWORD milliseconds, std::string* how) = 0;
  // Ends the surrogate at once; later connections fail.
  virtual void Kill() = 0;
  // Whether the host can read the region the surrogate shares for large replies: only a
  // surrogate of this machine has one the host reaches.
  virtual bool RegionReachable() const = 0;
  // Copies the region's first bytes; a failure where the region is not reachable.
  virtual HRESULT ReadRegion(void* to, std::size_t bytes) = 0;
};

// Starts the surrogate program of this machine for the class's object for riid.
HRESULT StartLocalSurrogate(const std::string& program, REFCLSID clsid, REFIID riid,
                            std::unique_ptr<SurrogateEndpoint>* endpoint, std::string* error);
// The object on an agent as a link's surrogate.
std::unique_ptr<SurrogateEndpoint> RemoteSurrogate(std::unique_ptr<remote::RemoteObject> object);

}  // namespace surrogate
