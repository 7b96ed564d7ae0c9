// The entry points the platform calls for a class that is created out of process: in a
// surrogate of this machine, or on a plug-in agent.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "remote/agent_client.h"
#include "surrogate/generator_proxy.h"

namespace {

// Installed, the program lies where the install put the programs, seen from the library's
// folder; in the build, bin/ lies beside lib/.
std::string SurrogateProgram() {
  constexpr const char* kProgram = "lumplg-surrogate";
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&SurrogateProgram), &info) == 0 || info.dli_fname == nullptr) {
    return kProgram;
  }
  const std::filesystem::path folder = std::filesystem::absolute(info.dli_fname).parent_path();
  const std::filesystem::path installed = folder / LUM_INSTALLED_LIB_TO_BIN / kProgram;
  std::error_code error;
  if (std::filesystem::exists(installed, error)) return installed.string();
  return (folder.parent_path() / "bin" / kProgram).string();
}

char* Copy(const std::string& text) {
  auto* copy = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A proxy for riid over the link that start makes; a failure says why in *error, allocated
// with CoTaskMemAlloc.
template <typename StartLink>
HRESULT MakeProxy(REFIID riid, StartLink start, void** object, char** error) {
  *object = nullptr;
  *error = nullptr;
  if (riid != IID_IExternalEventGenerator && riid != IID_IExternalDataGenerator) {
    *error = Copy("only the plug-in interfaces can be reached in a surrogate");
    return E_NOINTERFACE;
  }
  try {
    std::shared_ptr<surrogate::SurrogateLink> link;
    std::string why;
    if (const HRESULT hr = start(&link, &why); FAILED(hr)) {
      *error = Copy(why);
      return hr;
    }
    if (riid == IID_IExternalEventGenerator) {
      *object = static_cast<IExternalEventGenerator*>(
          new surrogate::EventGeneratorProxy(std::move(link)));
    } else {
      *object =
          static_cast<IExternalDataGenerator*>(new surrogate::DataGeneratorProxy(std::move(link)));
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

// *object: a proxy for riid (one of the two plug-in interfaces) to the object in a surrogate of
// this machine; a failure says why in *error, allocated with CoTaskMemAlloc.
extern "C" __attribute__((visibility("default"))) HRESULT LumSurrogateCreateInstance(REFCLSID clsid,
                                                                                     REFIID riid,
                                                                                     void** object,
                                                                                     char** error) {
  return MakeProxy(
      riid,
      [&](std::shared_ptr<surrogate::SurrogateLink>* link, std::string* why) {
        return surrogate::SurrogateLink::Start(SurrogateProgram(), clsid, riid, link, why);
      },
      object, error);
}

// As LumSurrogateCreateInstance, to the object made by the agent at address (HOST:PORT) whose
// certificate has that fingerprint.
extern "C" __attribute__((visibility("default"))) HRESULT LumSurrogateCreateRemoteInstance(
    REFCLSID clsid, REFIID riid, const char* address, const char* fingerprint, void** object,
    char** error) {
  const remote::AgentPeer agent{address, fingerprint};
  const CLSID made = clsid;
  const IID iid = riid;
  return MakeProxy(
      riid,
      [&](std::shared_ptr<surrogate::SurrogateLink>* link, std::string* why) {
        const HRESULT hr = surrogate::SurrogateLink::StartRemote(
            [agent, made, iid](DWORD limitMs, std::unique_ptr<remote::RemoteObject>* remoteObject,
                               std::string* reason) {
              return remote::RemoteObject::Create(agent, made, iid, limitMs, remoteObject, reason);
            },
            clsid, riid, link, why);
        // The agent's machine keeps a clock of its own, which the plug-in's times are on.
        if (SUCCEEDED(hr)) (*link)->MeasureClockOf(agent.address);
        return hr;
      },
      object, error);
}
