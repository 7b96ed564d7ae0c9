// lumplg record: one recording with the selected plug-ins, driven through the whole lifecycle
// as the host application drives it, and its files gathered in one out folder.
#pragma once

#include <string>
#include <vector>

namespace lumplg {

struct RecordOptions {
  double seconds = 10.0;
  std::string out;                   // empty: recording-YYYYmmdd-HHMMSS
  std::vector<std::string> plugins;  // CLSIDs or ProgIDs; empty: every installed plug-in
  std::string codingScheme;          // JSON file; empty: start from an empty scheme
  bool strict = false;
  double waitLimit = 30.0;    // seconds after Stop before the wait is ended
  double callTimeout = 15.0;  // seconds a lifecycle call into a plug-in may take
  std::string pluginPath;
};

// Runs the recording and returns its exit status (kExitComplete, kExitStoppedEarly or
// kExitLost); throws CommandError for what stops it from starting. When a plug-in was left
// behind in a call that never returned, it ends the process itself once everything is saved.
int Record(const RecordOptions& options);

}  // namespace lumplg
