// lumplg record: one recording session with the selected plug-ins, told on the terminal.
#pragma once

#include "session/session_config.h"

namespace lumplg {

// Runs the recording and returns its exit status (kExitComplete, kExitStoppedEarly or
// kExitLost); throws RecordingError for what stops it from starting. config.pluginPath is the
// option as given (empty: the default). When a plug-in was left behind in a call that never
// returned, it ends the process itself once everything is saved.
int Record(const SessionConfig& config);

}  // namespace lumplg
