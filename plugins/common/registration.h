// Self-registration of a sample plug-in's one class under its component category.
#pragma once

#include "platform/com_types.h"

namespace lum_samples {

struct ClassRegistration {
  CLSID clsid;
  const char16_t* className;
  const char16_t* progId;
  const char16_t* versionIndependentProgId;
  CATID category;
  const char16_t* categoryName;
};

// DllRegisterServer and DllUnregisterServer for the server being registered.
HRESULT RegisterServerClass(const ClassRegistration& registration);
HRESULT UnregisterServerClass(const ClassRegistration& registration);

}  // namespace lum_samples
