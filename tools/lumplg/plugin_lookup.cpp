/*
 * Gathers the registered event and data generators into one list and finds the entry a user's id
 * names. FindPlugin reduces either form of id to a CLSID, then searches the list its caller passes
 * in, without enumerating again. Failing to resolve the id and failing to find it in the list give
 * different errors.
 */
#include "plugin_lookup.h"

#include <algorithm>

#include "cli_support.h"
#include "platform/com_api.h"
#include "registry/service.h"

namespace lumplg {

std::vector<KACPlgPluginInfo> InstalledPlugins() {
  const KACPlgService service;
  std::vector<KACPlgPluginInfo> plugins;
  service.EnumPlugins(Plg::ePluginTypeEventGenerator, &plugins);
  service.EnumPlugins(Plg::ePluginTypeDataGenerator, &plugins);
  return plugins;
}

KACPlgPluginInfo FindPlugin(const std::vector<KACPlgPluginInfo>& installed, const std::string& id) {
  KCGenGUID clsid;
  if (!KCGenGUID::Parse(Utf16(id), &clsid)) {
    // Text that does not parse as a CLSID is taken for a ProgID.
    CLSID byProgId = GUID_NULL;
    if (FAILED(CLSIDFromProgID(Utf16(id).c_str(), &byProgId))) {
      throw CommandError("no plug-in is registered as '" + id + "' in " + RegistryPath());
    }
    clsid = byProgId;
  }
  const auto found = std::find_if(installed.begin(), installed.end(),
                                  [&](const KACPlgPluginInfo& p) { return p.GetClsid() == clsid; });
  // Reached by a well-formed CLSID that is not in the list, and by a ProgID that belongs to some
  // other COM class.
  if (found == installed.end()) {
    throw CommandError("'" + id + "' is no installed event or data generator");
  }
  return *found;
}

// Whatever is not an event generator counts as "data"; the two words are also the values --kind
// accepts.
const char* KindName(Plg::EPluginType type) {
  return type == Plg::ePluginTypeEventGenerator ? "events" : "data";
}

}  // namespace lumplg
