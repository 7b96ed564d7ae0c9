// In-process servers: a class's server library is loaded on first use and stays loaded until
// the process ends, as objects and factories it made may outlive any count we could keep.
#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/apartment_state.h"
#include "platform/class_registry_store.h"
#include "platform/com_api.h"
#include "platform/last_error.h"
#include "platform/registry_form.h"
#include "platform/server_library.h"
#include "platform/surrogate_api.h"

namespace {

using platform_internal::Failure;
using platform_internal::HResultText;
using platform_internal::RegistryForm;
using platform_internal::ReportingCall;

class LoadedServers {
 public:
  // The library's handle; null, with the loader's own message in *error, when it cannot be
  // loaded.
  void* Load(const std::string& path, std::string* error) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = handles_.find(path); it != handles_.end()) return it->second;
    }
    // Loading runs the library's initialisers, which may call back into the platform.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // The loader keeps its message per thread, so it is still this call's.
      const char* message = dlerror();
      *error = message != nullptr ? message : "the loader gave no reason";
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto [it, inserted] = handles_.emplace(path, handle);
    // Another thread got there first; the loader counts references, so drop ours.
    if (!inserted) dlclose(handle);
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, void*> handles_;  // (lock) server path -> dlopen handle
};

LoadedServers& Servers() {
  static LoadedServers* servers = new LoadedServers;  // never destroyed: servers stay loaded
  return *servers;
}

template <typename Function>
Function FindExport(void* library, const char* name) {
  return reinterpret_cast<Function>(dlsym(library, name));
}

// The server's library, or a failure that says why it cannot be loaded.
HRESULT LoadServer(const std::string& path, void** library) {
  std::string error;
  *library = Servers().Load(path, &error);
  if (*library == nullptr) return Failure(CO_E_DLLNOTFOUND, "cannot load " + path + ": " + error);
  return S_OK;
}

HRESULT CreateFromServer(REFCLSID clsid, REFIID riid, void** object) {
  std::string serverPath;
  if (const HRESULT hr = platform_internal::LookUpServerPath(clsid, &serverPath); FAILED(hr)) {
    return hr;
  }
  platform_internal::ServerExport function = nullptr;
  if (const HRESULT hr =
          platform_internal::FindServerExport(serverPath, "DllGetClassObject", &function);
      FAILED(hr)) {
    return hr;
  }
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(function);
  const std::string clsidText = RegistryForm(clsid);

  void* factorySlot = nullptr;
  const HRESULT gotFactory = getClassObject(clsid, IID_IClassFactory, &factorySlot);
  // A failing server's out-parameter is not trusted, not even to be released.
  if (FAILED(gotFactory)) {
    return Failure(gotFactory, "DllGetClassObject of " + serverPath + " failed for " + clsidText +
                                   " with " + HResultText(gotFactory));
  }
  if (factorySlot == nullptr) {
    return Failure(CLASS_E_CLASSNOTAVAILABLE,
                   "DllGetClassObject of " + serverPath + " gave no factory for " + clsidText);
  }
  auto* factory = static_cast<IClassFactory*>(factorySlot);

  void* created = nullptr;
  HRESULT hr = factory->CreateInstance(nullptr, riid, &created);
  factory->Release();
  if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && created == nullptr)) {
    return Failure(E_NOINTERFACE,
                   "the object of class " + clsidText + " has no interface " + RegistryForm(riid));
  }
  if (FAILED(hr)) {
    return Failure(hr, "the factory of class " + clsidText + " in " + serverPath + " failed with " +
                           HResultText(hr));
  }
  *object = created;
  return S_OK;
}

// The proxies of the plug-in interfaces live in a library of their own beside this one, as a
// proxy-stub DLL does, loaded the first time a class goes out of process.
using SurrogateCreateFn = HRESULT (*)(REFCLSID, REFIID, void**, char**);
using RemoteCreateFn = HRESULT (*)(REFCLSID, REFIID, const char*, const char*, void**, char**);

std::string LibraryBesideThisOne(const char* name) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&CoCreateInstance), &info) == 0 || info.dli_fname == nullptr) {
    return name;
  }
  return (std::filesystem::absolute(info.dli_fname).parent_path() / name).string();
}

// Runs the surrogate library's entry of that name: call(entry, &error), where the entry says
// why it failed in a text of the task allocator; what failed is the failure's start.
template <typename Entry, typename Call>
HRESULT CallSurrogateEntry(const char* name, const std::string& what, Call call) {
  void* library = nullptr;
  if (const HRESULT hr = LoadServer(LibraryBesideThisOne("libSurrogate.so"), &library);
      FAILED(hr)) {
    return hr;
  }
  auto entry = FindExport<Entry>(library, name);
  if (entry == nullptr)
    return Failure(CO_E_ERRORINDLL, std::string("the surrogate library has no ") + name);
  char* error = nullptr;
  const HRESULT hr = call(entry, &error);
  const std::string why = error != nullptr ? error : "";
  CoTaskMemFree(error);
  if (FAILED(hr)) return Failure(hr, what + (why.empty() ? "" : ": " + why));
  return S_OK;
}

HRESULT CreateInSurrogate(REFCLSID clsid, REFIID riid, void** object) {
  return CallSurrogateEntry<SurrogateCreateFn>(
      "LumSurrogateCreateInstance",
      "the class " + RegistryForm(clsid) + " cannot be created in a surrogate",
      [&](SurrogateCreateFn create, char** error) { return create(clsid, riid, object, error); });
}

// A class of an agent is made there alone, and only for a caller that allows that.
HRESULT CreateOnAgent(REFCLSID clsid, DWORD context, const std::string& address,
                      const std::string& fingerprint, REFIID riid, void** object) {
  const std::string clsidText = RegistryForm(clsid);
  if ((context & CLSCTX_REMOTE_SERVER) == 0) {
    return Failure(REGDB_E_CLASSNOTREG, "the class " + clsidText + " is served by the agent at " +
                                            address +
                                            ", and the context does not include "
                                            "CLSCTX_REMOTE_SERVER");
  }
  return CallSurrogateEntry<RemoteCreateFn>(
      "LumSurrogateCreateRemoteInstance",
      "the class " + clsidText + " cannot be created on the agent at " + address,
      [&](RemoteCreateFn create, char** error) {
        return create(clsid, riid, address.c_str(), fingerprint.c_str(), object, error);
      });
}

// The agent of a remote class; empty texts for a class of this machine, and for one that is
// not registered, which the rest of the creation reports as such.
HRESULT LookUpAgent(REFCLSID clsid, std::string* address, std::string* fingerprint) {
  char* agent = nullptr;
  char* pin = nullptr;
  const HRESULT hr = CoGetClassRemote(clsid, &agent, &pin);
  if (agent != nullptr) *address = agent;
  if (pin != nullptr) *fingerprint = pin;
  CoTaskMemFree(agent);
  CoTaskMemFree(pin);
  return hr == REGDB_E_CLASSNOTREG ? S_OK : hr;
}

// Out of process when the caller allows it and the class or this process asks for it.
bool GoesToSurrogate(REFCLSID clsid, DWORD context) {
  if ((context & CLSCTX_LOCAL_SERVER) == 0) return false;
  if ((context & CLSCTX_INPROC_SERVER) == 0 || CoGetIsolateAll() != 0) return true;
  boolean isolated = 0;
  return SUCCEEDED(CoGetClassIsolated(clsid, &isolated)) && isolated != 0;
}

}  // namespace

namespace platform_internal {

HRESULT FindServerExport(const std::string& path, const char* name, ServerExport* function) {
  void* library = nullptr;
  *function = nullptr;
  if (const HRESULT hr = LoadServer(path, &library); FAILED(hr)) return hr;
  *function = FindExport<ServerExport>(library, name);
  if (*function == nullptr) return Failure(CO_E_ERRORINDLL, path + " has no " + name);
  return S_OK;
}

HRESULT CanonicalServerPath(const char* serverPath, std::string* path) {
  std::error_code error;
  *path = std::filesystem::weakly_canonical(std::filesystem::absolute(serverPath), error).string();
  if (error) return Failure(CO_E_DLLNOTFOUND, std::string(serverPath) + ": " + error.message());
  return S_OK;
}

}  // namespace platform_internal

extern "C" {

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object) {
  if (object == nullptr) {
    return ReportingCall([] { return Failure(E_POINTER, "no place for the object given"); });
  }
  *object = nullptr;
  const HRESULT hr = ReportingCall([&] {
    if (!platform_internal::ComInitializedOnThisThread()) {
      return Failure(CO_E_NOTINITIALIZED, "COM is not initialised on this thread");
    }
    if (outer != nullptr) return Failure(CLASS_E_NOAGGREGATION, "no class can be aggregated");
    std::string agent, fingerprint;
    if (const HRESULT hr = LookUpAgent(clsid, &agent, &fingerprint); FAILED(hr)) return hr;
    if (!agent.empty()) return CreateOnAgent(clsid, context, agent, fingerprint, riid, object);
    if (GoesToSurrogate(clsid, context)) return CreateInSurrogate(clsid, riid, object);
    if ((context & CLSCTX_INPROC_SERVER) == 0) {
      return Failure(REGDB_E_CLASSNOTREG, "no server of the class can run in that context");
    }
    return CreateFromServer(clsid, riid, object);
  });
  // A server's exception must not cross into the caller, nor what it left in the slot.
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

}  // extern "C"
