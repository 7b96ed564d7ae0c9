// What a recording session ended with, as a value: enough for a front end to tell it and to
// choose its exit status without asking the session anything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "session/session_state.h"

namespace lumplg {

// A surrogate process that was lost, as recording.json lists it.
struct SessionOutage {
  std::string plugin;  // its display name, or the class's CLSID when it is no plug-in of ours
  std::string clsid;
  std::int64_t timeUs = 0;  // microseconds since 1970
  std::string cause;
};

struct SessionPluginResult {
  std::string name;                // display name
  std::vector<std::string> files;  // relative to the out folder, '/'-separated
  std::int64_t count = 0;          // events or samples written
  const char* unit = "events";     // "events" or "samples"
};

struct SessionResult {
  SessionState state = SessionState::kIdle;
  std::string stoppedBy;              // what Stop was given first; empty when the length ended it
  std::vector<std::string> problems;  // every loss or failure, the plug-in's name first
  std::vector<SessionOutage> outages;
  std::vector<SessionPluginResult> plugins;
  std::filesystem::path out;
  std::int64_t lengthUs = 0;  // from the start to the stop
};

}  // namespace lumplg
