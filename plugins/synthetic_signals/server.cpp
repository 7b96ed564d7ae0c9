// The exports of the Synthetic Signals server.
#include "com/plugin_interfaces.h"
#include "plugins/common/com_object.h"
#include "plugins/common/registration.h"
#include "plugins/synthetic_signals/synthetic_signals.h"
#include "plugins/synthetic_signals/synthetic_signals_ids.h"

namespace {

constexpr lum_samples::ClassRegistration kRegistration = {
    CLSID_SyntheticSignals,          kSyntheticSignalsClassName,
    kSyntheticSignalsProgId,         kSyntheticSignalsIndependentProgId,
    CATID_LumExternalDataGenerators, kLumDataGeneratorCategoryName};

}  // namespace

LUM_SAMPLE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return lum_samples::GetClassObject<lum_samples::SyntheticSignals>(CLSID_SyntheticSignals, clsid,
                                                                    riid, object);
}

// Servers stay loaded until the process ends: objects may outlive any count kept here.
LUM_SAMPLE_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }

LUM_SAMPLE_EXPORT HRESULT DllRegisterServer() {
  return lum_samples::RegisterServerClass(kRegistration);
}

LUM_SAMPLE_EXPORT HRESULT DllUnregisterServer() {
  return lum_samples::UnregisterServerClass(kRegistration);
}
