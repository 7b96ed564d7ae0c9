// The script that the Scripted Events plug-in plays, as read from its script.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/common/settings_json.h"

namespace lum_samples {

struct ScriptItem {
  std::u16string name;
  std::int32_t type = 0;
  double value = 0;
  std::u16string text;
};

struct ScriptEvent {
  std::int64_t time = 0;  // microseconds since the recording's start
  std::int32_t type = 0;
  std::u16string firstName;
  std::u16string secondName;
  std::u16string thirdName;
  std::u16string comment;
  std::vector<ScriptItem> items;
};

// The events of a script document, in time order (events of one time in script order).
// Throws SettingsError for a document that is not a script.
std::vector<ScriptEvent> ParseScript(const Json& document);

// About four seconds of two people walking and talking: every event and item type.
Json DefaultScript();

}  // namespace lum_samples
