// What regsvr32 does, for the host: load a server and run its registration export.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/class_registry_store.h"
#include "platform/com_api.h"
#include "platform/last_error.h"
#include "platform/windows/wide_text.h"

namespace {

using platform_internal::Failure;
using platform_internal::HResultText;
using platform_internal::ModuleBeingRegistered;
using platform_internal::ReportingCall;

thread_local ModuleBeingRegistered* t_moduleBeingRegistered = nullptr;

std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = length != 0 ? platform_internal::Utf8FromWide({text, length})
                                    : "error " + std::to_string(error);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

// Servers stay loaded until the process ends, as objects they made may outlive any count.
HRESULT CallRegistrationExport(const char* serverPath, const char* exportName,
                               CoTakeoverVisitor onTakeover, void* context) {
  if (serverPath == nullptr) return Failure(E_POINTER, "no server path given");
  std::error_code error;
  const std::filesystem::path path = std::filesystem::weakly_canonical(
      std::filesystem::absolute(platform_internal::WideFromUtf8(serverPath)), error);
  if (error) return Failure(CO_E_DLLNOTFOUND, std::string(serverPath) + ": " + error.message());
  const std::string pathText = platform_internal::Utf8FromWide(path.wstring());
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    return Failure(CO_E_DLLNOTFOUND,
                   "cannot load " + pathText + ": " + SystemMessage(GetLastError()));
  }
  // Through void(*)(), the type that any function pointer may be cast to and from.
  auto registration = reinterpret_cast<DllRegisterServerFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, exportName)));
  if (registration == nullptr) return Failure(CO_E_ERRORINDLL, pathText + " has no " + exportName);
  const bool initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  ModuleBeingRegistered module(pathText);
  const HRESULT hr = registration();
  if (initialized) CoUninitialize();
  if (FAILED(hr)) {
    if (platform_internal::HasLastErrorText()) return hr;
    return Failure(hr,
                   std::string(exportName) + " of " + pathText + " failed with " + HResultText(hr));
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
