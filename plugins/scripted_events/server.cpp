// The exports of the Scripted Events server.
#include "com/plugin_interfaces.h"
#include "plugins/common/com_object.h"
#include "plugins/common/registration.h"
#include "plugins/scripted_events/scripted_events.h"
#include "plugins/scripted_events/scripted_events_ids.h"

namespace {

// The values are matched to the fields by position, so they must keep the order of
// ClassRegistration. Registering and unregistering share this constant and so agree on the CLSID.
constexpr lum_samples::ClassRegistration kRegistration = {CLSID_ScriptedEvents,
                                                          kScriptedEventsClassName,
                                                          kScriptedEventsProgId,
                                                          kScriptedEventsIndependentProgId,
                                                          CATID_LumExternalEventGenerators,
                                                          kLumEventGeneratorCategoryName};

}  // namespace

// COM asks for a class by clsid; CLSID_ScriptedEvents, passed in front of it, is the one class
// offered here.
LUM_SAMPLE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return lum_samples::GetClassObject<lum_samples::ScriptedEvents>(CLSID_ScriptedEvents, clsid, riid,
                                                                  object);
}

// Servers stay loaded until the process ends: objects may outlive any count kept here.
LUM_SAMPLE_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }

// regsvr32 finds this export by its name and reports failure from the HRESULT.
LUM_SAMPLE_EXPORT HRESULT DllRegisterServer() {
  return lum_samples::RegisterServerClass(kRegistration);
}

// Uses only the CLSID of kRegistration; the category registered with the class is left in place.
LUM_SAMPLE_EXPORT HRESULT DllUnregisterServer() {
  return lum_samples::UnregisterServerClass(kRegistration);
}
