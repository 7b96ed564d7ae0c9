/*
 * Turns what a user or the registry says about plug-ins into descriptors, names and activation
 * facts. A list from InstalledPlugins is what FindPlugin searches, so one listing serves many ids.
 * The isolation queries ask the platform about a class without creating it; OpenFailure is the one
 * that asks a service for a generator. Functions that must not guess turn a failed registry read
 * into a RecordingError, while RunsIsolated takes a failure as "no".
 */
#include "session/plugin_lookup.h"

#include <algorithm>
#include <memory>

#include "host/comutils/utils.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "recording/recording_error.h"
#include "recording/text_format.h"
#include "registry/service.h"

namespace lumplg {
namespace {

// Returns the error instead of throwing it, so that the throw stands at the call site. The reason
// arrives as finished text, read before RegistryPath calls the platform again.
RecordingError RegistryUnreadable(const std::u16string& reason) {
  return RecordingError("cannot read the registry " + RegistryPath() + ": " + Utf8(reason));
}

// The agent's address of a remote class, else empty; false when the registry cannot answer.
bool ReadRemoteAddress(const KCGenGUID& clsid, std::string* address) {
  char* agent = nullptr;
  char* fingerprint = nullptr;
  const HRESULT hr = CoGetClassRemote(clsid.AsGUID(), &agent, &fingerprint);
  *address = agent != nullptr ? agent : "";
  // Both strings are freed before the result is looked at; they start as null, so a failed call
  // leaves nothing undefined here.
  CoTaskMemFree(agent);
  CoTaskMemFree(fingerprint);
  return SUCCEEDED(hr);
}

}  // namespace

std::string RegistryPath() {
  char16_t* path = nullptr;
  if (FAILED(CoGetRegistryPath(&path))) return "(unknown)";
  // Owns the buffer from here on, so it is freed even if the conversion throws.
  const std::unique_ptr<char16_t, decltype(&CoTaskMemFree)> owned(path, &CoTaskMemFree);
  return Utf8(path);
}

std::vector<KACPlgPluginInfo> InstalledPlugins(std::initializer_list<Plg::EPluginType> kinds) {
  const KACPlgService service;
  std::vector<KACPlgPluginInfo> plugins;
  for (const Plg::EPluginType kind : kinds) {
    std::u16string error;
    // Each kind appends to the same vector; a failure on the second kind also discards what the
    // first one found.
    if (!service.EnumPluginsChecked(kind, &plugins, &error)) throw RegistryUnreadable(error);
  }
  return plugins;
}

KACPlgPluginInfo FindPlugin(const std::vector<KACPlgPluginInfo>& installed, const std::string& id) {
  KCGenGUID clsid;
  // The id is tried as a CLSID first, and only text that does not parse as one is looked up as a
  // ProgID.
  if (!KCGenGUID::Parse(Utf16(id), &clsid)) {
    CLSID byProgId = GUID_NULL;
    const HRESULT found = CLSIDFromProgID(Utf16(id).c_str(), &byProgId);
    // This code means that the ProgID is unknown, which is the user's mistake; other failures are
    // blamed on the registry.
    if (found == CO_E_CLASSSTRING) {
      throw RecordingError("no plug-in is registered as '" + id + "' in " + RegistryPath());
    }
    if (FAILED(found)) throw RegistryUnreadable(KCCuUtils::GetLastErrorText());
    clsid = byProgId;
  }
  const auto found = std::find_if(installed.begin(), installed.end(),
                                  [&](const KACPlgPluginInfo& p) { return p.GetClsid() == clsid; });
  // Reached also by an id that resolved well, when its class is not in the list passed in.
  if (found == installed.end()) {
    throw RecordingError("'" + id + "' is no installed event or data generator");
  }
  return *found;
}

std::string OpenFailure(const KACPlgPluginInfo& plugin) {
  const KACPlgService service;
  const KCGenGUID clsid = plugin.GetClsid();
  // Any type other than an event generator is opened as a data generator.
  const bool opened = plugin.GetType() == Plg::ePluginTypeEventGenerator
                          ? service.GetExternalEventGeneratorThread(clsid)->IsValid()
                          : service.GetExternalDataGeneratorThread(clsid)->IsValid();
  if (opened) return "";
  // Asked before anything else can call the platform on this thread.
  const std::u16string reason = KCCuUtils::GetLastErrorText();
  return reason.empty() ? "it cannot be created" : Utf8(reason);
}

const char* KindName(Plg::EPluginType type) {
  return type == Plg::ePluginTypeEventGenerator ? "events" : "data";
}

bool RunsIsolated(const KCGenGUID& clsid) {
  boolean marked = 0;
  std::string agent;
  // The process-wide setting comes first and spares both registry reads when it is on.
  return CoGetIsolateAll() || (SUCCEEDED(CoGetClassIsolated(clsid.AsGUID(), &marked)) && marked) ||
         (ReadRemoteAddress(clsid, &agent) && !agent.empty());
}

bool AnyInstalledRunsIsolated() {
  if (CoGetIsolateAll()) return true;
  std::vector<KCGenGUID> classes;
  // Captures nothing, so that it can serve as a plain callback; the vector travels through
  // context.
  const auto collect = [](void* context, REFCLSID clsid, const char16_t*) {
    static_cast<std::vector<KCGenGUID>*>(context)->push_back(clsid);
  };
  for (const CATID& category :
       {CATID_LumExternalEventGenerators, CATID_LumExternalDataGenerators}) {
    CoEnumClassesOfCategory(category, collect, &classes);
  }
  return std::any_of(classes.begin(), classes.end(), RunsIsolated);
}

void RequireSurrogates(const std::string& option) {
  if (!CoSurrogatesAvailable()) {
    throw RecordingError(option + ": isolated plug-ins are not built for this platform");
  }
}

std::string ProgIdOf(const KCGenGUID& clsid) {
  char16_t* progId = nullptr;
  if (FAILED(CoGetVersionIndependentProgId(clsid.AsGUID(), &progId))) {
    throw RegistryUnreadable(KCCuUtils::GetLastErrorText());
  }
  const std::unique_ptr<char16_t, decltype(&CoTaskMemFree)> owned(progId, &CoTaskMemFree);
  // A class without a ProgID leaves the pointer null, which becomes the empty string.
  return progId != nullptr ? Utf8(progId) : "";
}

std::string RemoteAddressOf(const KCGenGUID& clsid) {
  std::string agent;
  if (!ReadRemoteAddress(clsid, &agent)) throw RegistryUnreadable(KCCuUtils::GetLastErrorText());
  return agent;
}

std::string ActivationName(const KCGenGUID& clsid) {
  // An agent's address wins over the other two: a class that has one is "remote" even when this
  // process isolates everything.
  if (const std::string agent = RemoteAddressOf(clsid); !agent.empty()) return "remote " + agent;
  boolean marked = 0;
  if (FAILED(CoGetClassIsolated(clsid.AsGUID(), &marked))) {
    throw RegistryUnreadable(KCCuUtils::GetLastErrorText());
  }
  // The condition groups as (isolate all or marked), so either one alone gives "isolated".
  return CoGetIsolateAll() || marked ? "isolated" : "in-process";
}

}  // namespace lumplg
