// Finding installed plug-ins by a CLSID or a ProgID, as a user names them.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "registry/plugin_info.h"
#include "session/export.h"

namespace lumplg {

// The registry file that the platform uses now.
SESSION_EXPORT std::string RegistryPath();

// Every installed plug-in of the kinds, in the order of the kinds and then of registration.
// Throws RecordingError when the registry cannot be read: a partial list would pass for the
// installed set.
SESSION_EXPORT std::vector<KACPlgPluginInfo> InstalledPlugins(
    std::initializer_list<Plg::EPluginType> kinds = {Plg::ePluginTypeEventGenerator,
                                                     Plg::ePluginTypeDataGenerator});

// The installed plug-in that id names ("{...}" or a ProgID); throws RecordingError when none.
SESSION_EXPORT KACPlgPluginInfo FindPlugin(const std::vector<KACPlgPluginInfo>& installed,
                                           const std::string& id);

// Empty when the plug-in can be created with its kind's interface; otherwise why not, as the
// loader or the platform said it (a missing library, a missing export, a failing factory).
SESSION_EXPORT std::string OpenFailure(const KACPlgPluginInfo& plugin);

SESSION_EXPORT const char* KindName(Plg::EPluginType type);

// Whether the platform creates the class in a surrogate process: the process isolates every
// plug-in, or the class's server is marked, or the class is an agent's (whose surrogate runs
// there). A class the registry cannot answer for counts as in-process.
SESSION_EXPORT bool RunsIsolated(const KCGenGUID& clsid);
// Whether any installed class runs isolated, asked of the registry alone (no plug-in is made).
SESSION_EXPORT bool AnyInstalledRunsIsolated();
// The class's version-independent ProgID, the name the plug-in commands take besides the CLSID;
// empty when it was registered without one. Throws RecordingError when the registry cannot be
// read.
SESSION_EXPORT std::string ProgIdOf(const KCGenGUID& clsid);
// The address (HOST:PORT) of the plug-in agent that serves the class, empty for a class of this
// machine; throws RecordingError when the registry cannot be read.
SESSION_EXPORT std::string RemoteAddressOf(const KCGenGUID& clsid);
// "remote ADDR" for a class of an agent, else "isolated" or "in-process", as the registry marks
// the class and this process isolates; throws RecordingError when the registry cannot be read.
SESSION_EXPORT std::string ActivationName(const KCGenGUID& clsid);
// Throws RecordingError naming option when this build has no surrogates (Windows).
SESSION_EXPORT void RequireSurrogates(const std::string& option);

}  // namespace lumplg
