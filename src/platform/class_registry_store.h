// Internal to the platform: what the server loader needs from the class registry.
#pragma once

#include <string>

#include "platform/com_types.h"

namespace platform_internal {

// The server path registered for the class: REGDB_E_CLASSNOTREG when there is none,
// REGDB_E_READREGDB when the registry cannot be read.
HRESULT LookUpServerPath(REFCLSID clsid, std::string* serverPath);

// The absolute path of the server whose DllRegisterServer / DllUnregisterServer runs on this
// thread, empty outside such a call. Restores the previous one when it goes out of scope, so
// a server that registers another one inside its own registration still works.
class ModuleBeingRegistered {
 public:
  explicit ModuleBeingRegistered(std::string path);
  ~ModuleBeingRegistered();
  ModuleBeingRegistered(const ModuleBeingRegistered&) = delete;
  ModuleBeingRegistered& operator=(const ModuleBeingRegistered&) = delete;

  static const std::string& Current();

 private:
  std::string previous_;
};

}  // namespace platform_internal
