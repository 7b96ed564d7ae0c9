// A plug-in as `lumplg list --json` and the control API give it: kind, CLSID, ProgID, names,
// activation, and why it cannot be opened.
#pragma once

#include <nlohmann/json.hpp>

#include "registry/plugin_info.h"

namespace lumplg {

nlohmann::json PluginJson(const KACPlgPluginInfo& plugin);

}  // namespace lumplg
