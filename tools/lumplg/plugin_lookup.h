// Finding installed plug-ins by a CLSID or a ProgID, as a user names them.
#pragma once

#include <string>
#include <vector>

#include "registry/plugin_info.h"

namespace lumplg {

// Every installed plug-in of both kinds, events first, in registration order.
std::vector<KACPlgPluginInfo> InstalledPlugins();

// The installed plug-in that id names ("{...}" or a ProgID); throws CommandError when none.
KACPlgPluginInfo FindPlugin(const std::vector<KACPlgPluginInfo>& installed, const std::string& id);

const char* KindName(Plg::EPluginType type);

}  // namespace lumplg
