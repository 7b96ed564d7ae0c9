// What regsvr32 does, for the host: load a server and run its registration export.
#include <string>
#include <utility>

#include "platform/class_registry_store.h"
#include "platform/com_api.h"
#include "platform/last_error.h"
#include "platform/server_library.h"

namespace {

using platform_internal::Failure;
using platform_internal::HResultText;
using platform_internal::ModuleBeingRegistered;
using platform_internal::ReportingCall;

thread_local ModuleBeingRegistered* t_moduleBeingRegistered = nullptr;

// Runs a server's DllRegisterServer or DllUnregisterServer, as the server at its canonical path.
HRESULT CallRegistrationExport(const char* serverPath, const char* exportName,
                               CoTakeoverVisitor onTakeover, void* context) {
  if (serverPath == nullptr) return Failure(E_POINTER, "no server path given");
  std::string path;
  if (const HRESULT hr = platform_internal::CanonicalServerPath(serverPath, &path); FAILED(hr)) {
    return hr;
  }
  platform_internal::ServerExport function = nullptr;
  if (const HRESULT hr = platform_internal::FindServerExport(path, exportName, &function);
      FAILED(hr)) {
    return hr;
  }
  auto registration = reinterpret_cast<DllRegisterServerFn>(function);
  // A server may use COM in its registration, as regsvr32 lets it.
  const bool initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  ModuleBeingRegistered module(path);
  const HRESULT hr = registration();
  if (initialized) CoUninitialize();
  if (FAILED(hr)) {
    // What the registry said on the way, if the server called it and that failed, says more.
    if (platform_internal::HasLastErrorText()) return hr;
    return Failure(hr, std::string(exportName) + " of " + path + " failed with " + HResultText(hr));
  }
  if (onTakeover != nullptr) {
    for (const auto& takeover : module.Takeovers()) {
      onTakeover(context, takeover.clsid, takeover.previousServerPath.c_str());
    }
  }
  return hr;
}

}  // namespace

namespace platform_internal {

ModuleBeingRegistered::ModuleBeingRegistered(std::string absolutePath)
    : path_(std::move(absolutePath)), outer_(std::exchange(t_moduleBeingRegistered, this)) {}

ModuleBeingRegistered::~ModuleBeingRegistered() { t_moduleBeingRegistered = outer_; }

ModuleBeingRegistered* ModuleBeingRegistered::Current() { return t_moduleBeingRegistered; }

}  // namespace platform_internal

extern "C" {

HRESULT CoRegisterServer(const char* serverPath) {
  return CoRegisterServerEx(serverPath, nullptr, nullptr);
}

HRESULT CoRegisterServerEx(const char* serverPath, CoTakeoverVisitor onTakeover, void* context) {
  return ReportingCall(
      [&] { return CallRegistrationExport(serverPath, "DllRegisterServer", onTakeover, context); });
}

HRESULT CoUnregisterServer(const char* serverPath) {
  return ReportingCall(
      [&] { return CallRegistrationExport(serverPath, "DllUnregisterServer", nullptr, nullptr); });
}

}  // extern "C"
