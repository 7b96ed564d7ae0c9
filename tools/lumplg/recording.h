// lumplg record: one recording with the selected plug-ins, driven through the whole lifecycle
// as the host application drives it, and its files gathered in one out folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumplg {

struct RecordOptions {
  double seconds = 10.0;             // inf: until a signal stops the recording
  std::string out;                   // empty: recording-YYYYmmdd-HHMMSS
  std::vector<std::string> plugins;  // CLSIDs or ProgIDs; empty: every installed plug-in
  std::string codingScheme;          // JSON file; empty: start from an empty scheme
  bool strict = false;
  double waitLimit = 30.0;  // seconds after Stop before the wait is ended
  // Seconds a call into a plug-in may take: a surrogate's fetches and lifecycle calls, and an
  // in-process plug-in's lifecycle calls. None: the platform's limits for surrogates, and
  // kInProcessCallSeconds.
  std::optional<double> callTimeout;
  bool isolate = false;  // every plug-in in a surrogate process of its own
  bool restart = false;  // a lost isolated plug-in is created again and goes on
  std::string pluginPath;
};

inline constexpr double kInProcessCallSeconds = 15.0;
// How much longer the host waits for a call into an isolated plug-in than its proxy does, so
// that the proxy ends a surrogate that hangs, and the host is not left with a thread in it.
inline constexpr double kProxyMarginSeconds = 5.0;

// Runs the recording and returns its exit status (kExitComplete, kExitStoppedEarly or
// kExitLost); throws CommandError for what stops it from starting. When a plug-in was left
// behind in a call that never returned, it ends the process itself once everything is saved.
int Record(const RecordOptions& options);

}  // namespace lumplg
