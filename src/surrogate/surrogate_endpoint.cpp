/*
 * Puts one interface over two ways of reaching a surrogate: a process started on this machine and
 * an object held by an agent. StartLocalSurrogate turns the ids into text, starts the program and
 * hands its handle to an endpoint that owns it; RemoteSurrogate wraps an object that already
 * exists. Callers then connect, wait, kill and read the region through the base class, and
 * destroying the endpoint releases what it holds.
 */
#include "surrogate/surrogate_endpoint.h"

#include <utility>

#include "host/general/guid.h"
#include "host/general/string_util.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"

namespace surrogate {

namespace {

// The surrogate's main parses both ids as hexadecimal groups after an opening brace and exits with
// 2 when it cannot read them.
std::string RegistryForm(REFGUID guid) { return kstringutil::ToUtf8(KCGenGUID(guid).ToString()); }

class LocalSurrogate final : public SurrogateEndpoint {
 public:
  explicit LocalSurrogate(CoSurrogateProcess* process) : m_process(process) {}
  ~LocalSurrogate() override { CoReleaseSurrogate(m_process); }
  // A copy would release the same process a second time.
  LocalSurrogate(const LocalSurrogate&) = delete;
  LocalSurrogate& operator=(const LocalSurrogate&) = delete;

  // A socket of this machine connects at once or not at all.
  HRESULT Connect(DWORD, int* socket, std::string* error) override {
    const HRESULT hr = CoConnectSurrogate(m_process, socket);
    if (FAILED(hr)) *error = "cannot reach the surrogate";
    return hr;
  }

  HRESULT WaitEnded(DWORD milliseconds, std::string* how) override {
    char* text = nullptr;
    const HRESULT hr = CoWaitSurrogate(m_process, milliseconds, &text);
    // While the process still runs (S_FALSE) or the wait fails, *how keeps its old value.
    if (hr == S_OK) *how = text != nullptr ? text : "ended";
    CoTaskMemFree(text);
    return hr;
  }

  void Kill() override { CoKillSurrogate(m_process); }
  bool RegionReachable() const override { return true; }
  HRESULT ReadRegion(void* to, std::size_t bytes) override {
    return CoReadSurrogateRegion(m_process, to, bytes);
  }

 private:
  CoSurrogateProcess* const m_process;
};

// Its shared region lies on the agent's machine.
class AgentSurrogate final : public SurrogateEndpoint {
 public:
  explicit AgentSurrogate(std::unique_ptr<remote::RemoteObject> object)
      : m_object(std::move(object)) {}

  HRESULT Connect(DWORD limitMs, int* socket, std::string* error) override {
    return m_object->Connect(limitMs, socket, error);
  }
  HRESULT WaitEnded(DWORD milliseconds, std::string* how) override {
    return m_object->WaitEnded(milliseconds, how);
  }
  void Kill() override { m_object->Kill(); }
  bool RegionReachable() const override { return false; }
  // Callers ask RegionReachable first; the buffer is left untouched here.
  HRESULT ReadRegion(void*, std::size_t) override { return E_UNEXPECTED; }

 private:
  const std::unique_ptr<remote::RemoteObject> m_object;
};

}  // namespace

HRESULT StartLocalSurrogate(const std::string& program, REFCLSID clsid, REFIID riid,
                            std::unique_ptr<SurrogateEndpoint>* endpoint, std::string* error) {
  const std::string clsidText = RegistryForm(clsid);
  const std::string iidText = RegistryForm(riid);
  // Borrows the three strings' buffers, so they must outlive the start call; the null ends the
  // list as in argv.
  const char* args[] = {program.c_str(), clsidText.c_str(), iidText.c_str(), nullptr};
  CoSurrogateProcess* process = nullptr;
  // On failure *endpoint stays as it was and no handle needs releasing.
  if (const HRESULT hr = CoStartSurrogate(program.c_str(), args, &process); FAILED(hr)) {
    *error = "cannot start the surrogate " + program;
    return hr;
  }
  *endpoint = std::make_unique<LocalSurrogate>(process);
  return S_OK;
}

std::unique_ptr<SurrogateEndpoint> RemoteSurrogate(std::unique_ptr<remote::RemoteObject> object) {
  return std::make_unique<AgentSurrogate>(std::move(object));
}

}  // namespace surrogate
