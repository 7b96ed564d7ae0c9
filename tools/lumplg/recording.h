// lumplg record: one recording session with the selected plug-ins, told on the terminal.
#pragma once

#include <CLI/CLI.hpp>

#include "session/session_config.h"
#include "session/session_result.h"

namespace lumplg {

// Runs the recording and returns its exit status (kExitComplete, kExitStoppedEarly or
// kExitLost); throws RecordingError for what stops it from starting. config.pluginPath is the
// option as given (empty: the default). When a plug-in was left behind in a call that never
// returned, it ends the process itself once everything is saved.
int Record(const SessionConfig& config);

// The options of a recording that record and serve share: coding scheme, wait limit, call
// time-out, isolation, restart and the plug-ins' data folder.
void AddSessionOptions(CLI::App& command, SessionConfig* options);
// The exit status of a recording that ran: kExitComplete, kExitStoppedEarly or kExitLost.
int ExitStatusOf(const SessionResult& result);

}  // namespace lumplg
