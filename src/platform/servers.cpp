// In-process servers: a class's server library is loaded on first use and stays loaded until
// the process ends, as objects and factories it made may outlive any count we could keep.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/apartment_state.h"
#include "platform/class_registry_store.h"
#include "platform/com_api.h"

namespace {

class LoadedServers {
 public:
  // The library's handle, or null when it cannot be loaded.
  void* Load(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = handles_.find(path); it != handles_.end()) return it->second;
    }
    // Loading runs the library's initialisers, which may call back into the platform.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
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

thread_local std::string t_moduleBeingRegistered;

HRESULT CreateFromServer(REFCLSID clsid, REFIID riid, void** object) {
  std::string serverPath;
  if (const HRESULT hr = platform_internal::LookUpServerPath(clsid, &serverPath); FAILED(hr)) {
    return hr;
  }
  void* library = Servers().Load(serverPath);
  if (library == nullptr) return CO_E_DLLNOTFOUND;
  auto getClassObject = FindExport<DllGetClassObjectFn>(library, "DllGetClassObject");
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;

  void* factorySlot = nullptr;
  const HRESULT gotFactory = getClassObject(clsid, IID_IClassFactory, &factorySlot);
  // A failing server's out-parameter is not trusted, not even to be released.
  if (FAILED(gotFactory)) return gotFactory;
  if (factorySlot == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = static_cast<IClassFactory*>(factorySlot);

  void* created = nullptr;
  HRESULT hr = factory->CreateInstance(nullptr, riid, &created);
  factory->Release();
  if (FAILED(hr)) return hr;
  if (created == nullptr) return E_NOINTERFACE;
  *object = created;
  return S_OK;
}

// Runs a server's DllRegisterServer or DllUnregisterServer.
HRESULT CallRegistrationExport(const char* serverPath, const char* exportName) {
  if (serverPath == nullptr) return E_POINTER;
  char resolved[PATH_MAX];
  if (realpath(serverPath, resolved) == nullptr) return CO_E_DLLNOTFOUND;
  try {
    const std::string path(resolved);
    void* library = Servers().Load(path);
    if (library == nullptr) return CO_E_DLLNOTFOUND;
    auto registration = FindExport<DllRegisterServerFn>(library, exportName);
    if (registration == nullptr) return CO_E_ERRORINDLL;
    platform_internal::ModuleBeingRegistered module(path);
    return registration();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

namespace platform_internal {

ModuleBeingRegistered::ModuleBeingRegistered(std::string path)
    : previous_(std::exchange(t_moduleBeingRegistered, std::move(path))) {}

ModuleBeingRegistered::~ModuleBeingRegistered() { t_moduleBeingRegistered = std::move(previous_); }

const std::string& ModuleBeingRegistered::Current() { return t_moduleBeingRegistered; }

}  // namespace platform_internal

extern "C" {

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!platform_internal::ComInitializedOnThisThread()) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // Only in-process servers exist here.
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  try {
    return CreateFromServer(clsid, riid, object);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    // A server's exception must not cross into the caller.
    *object = nullptr;
    return E_FAIL;
  }
}

HRESULT CoRegisterServer(const char* serverPath) {
  return CallRegistrationExport(serverPath, "DllRegisterServer");
}

HRESULT CoUnregisterServer(const char* serverPath) {
  return CallRegistrationExport(serverPath, "DllUnregisterServer");
}

}  // extern "C"
