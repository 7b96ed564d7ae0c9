// Apartments are only counted: the platform has no marshalling, every thread with COM may
// call every object.
#include "platform/apartment_state.h"
#include "platform/com_api.h"

namespace {

thread_local unsigned t_initCount = 0;

}  // namespace

namespace platform_internal {

bool ComInitializedOnThisThread() { return t_initCount > 0; }

}  // namespace platform_internal

extern "C" {

HRESULT CoInitializeEx(void* reserved, DWORD /*coInit*/) {
  if (reserved != nullptr) return E_INVALIDARG;
  return t_initCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}

}  // extern "C"
