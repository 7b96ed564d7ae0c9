// Internal to the platform: what the server loader needs from the class registry.
#pragma once

#include <string>
#include <vector>

#include "platform/com_types.h"

namespace platform_internal {

// The server path registered for the class: REGDB_E_CLASSNOTREG when there is none, a
// failure with its text when the registry cannot be read.
HRESULT LookUpServerPath(REFCLSID clsid, std::string* serverPath);

// A class that a registration moved to its server from the server it was registered to.
struct Takeover {
  CLSID clsid;
  std::string previousServerPath;
};

// The server whose DllRegisterServer / DllUnregisterServer runs on this thread, for as long
// as it runs. Scopes nest, so that a server that registers another one inside its own
// registration still works; each keeps the takeovers of its own registration.
class ModuleBeingRegistered {
 public:
  explicit ModuleBeingRegistered(std::string absolutePath);
  ~ModuleBeingRegistered();
  ModuleBeingRegistered(const ModuleBeingRegistered&) = delete;
  ModuleBeingRegistered& operator=(const ModuleBeingRegistered&) = delete;

  // The innermost one on this thread; null outside every registration.
  static ModuleBeingRegistered* Current();

  const std::string& Path() const { return path_; }
  void NoteTakeover(Takeover takeover) { takeovers_.push_back(std::move(takeover)); }
  const std::vector<Takeover>& Takeovers() const { return takeovers_; }

 private:
  std::string path_;
  std::vector<Takeover> takeovers_;
  ModuleBeingRegistered* outer_;
};

}  // namespace platform_internal
