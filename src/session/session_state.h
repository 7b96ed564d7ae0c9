// The states a recording session goes through, in their order; failed can end any of them.
#pragma once

#include <chrono>
#include <string>

#include "session/export.h"

namespace lumplg {

enum class SessionState {
  kIdle,       // made, Run not called yet
  kStarting,   // listing, opening and readying the plug-ins
  kRecording,  // started; until the length is reached or Stop
  kStopping,   // the plug-ins are told to stop
  kWaiting,    // waiting for the last data
  kSaving,     // closing the plug-ins and gathering their files
  kFinished,   // everything is saved (problems or not)
  kFailed,     // refused or could not start: nothing was recorded
};

SESSION_EXPORT const char* SessionStateName(SessionState state);

// A span as the session's texts give it: "1.5 s".
SESSION_EXPORT std::string SecondsText(std::chrono::steady_clock::duration span);

}  // namespace lumplg
