/*
 * Registers a plug-in class in three steps: the category, the class server, then the link between
 * the two. Each runs only if the one before succeeded, so the caller gets the first failing
 * HRESULT. Unregistering needs the CLSID alone.
 */
#include "plugins/common/registration.h"

#include "platform/com_api.h"

namespace lum_samples {

HRESULT RegisterServerClass(const ClassRegistration& registration) {
  HRESULT hr = CoRegisterCategory(registration.category, registration.categoryName);
  // A null server path names the server that CoRegisterServer is registering.
  if (SUCCEEDED(hr)) {
    hr = CoRegisterClassServer(registration.clsid, registration.className, registration.progId,
                               registration.versionIndependentProgId, nullptr);
  }
  if (SUCCEEDED(hr)) hr = CoRegisterClassImplCategory(registration.clsid, registration.category);
  return hr;
}

HRESULT UnregisterServerClass(const ClassRegistration& registration) {
  return CoUnregisterClassServer(registration.clsid);
}

}  // namespace lum_samples
