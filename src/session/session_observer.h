// What a recording session tells while it runs, for a front end to show. Every call comes on
// the thread that runs the session, in the order things happen; each does nothing unless
// overridden.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session/export.h"
#include "session/session_state.h"

namespace lumplg {

// What one plug-in has written so far.
struct LiveCount {
  std::string plugin;
  std::int64_t count = 0;
  const char* unit = "events";  // "events" or "samples"
};

// The recording at one look, about five times a second.
struct SessionTick {
  std::chrono::steady_clock::duration elapsed{};
  std::optional<std::chrono::steady_clock::duration> remaining;  // none when until Stop
  std::vector<LiveCount> counts;
  std::size_t outages = 0;
};

class SESSION_EXPORT SessionObserver {
 public:
  virtual ~SessionObserver() = default;

  virtual void OnState(SessionState /*state*/) {}
  // The plug-ins have been started; seconds is inf when the recording goes until Stop.
  virtual void OnRecording(const std::filesystem::path& /*out*/, double /*seconds*/) {}
  virtual void OnTick(const SessionTick& /*tick*/) {}
  // Stop ended the recording before its length.
  virtual void OnStopped(const std::string& /*by*/) {}
  virtual void OnWaiting(std::chrono::steady_clock::duration /*waited*/,
                         const std::vector<std::string>& /*awaited*/) {}
  // how: "complete", "outage" (only plug-ins that lost their surrogate were awaited), "time
  // limit" or "interrupted"; still: the plug-ins whose last data had not come.
  virtual void OnWaitEnded(const std::string& /*how*/, const std::string& /*still*/) {}
  // what: when and why; goesOn: the recording goes on with the plug-in (restarted).
  virtual void OnOutage(const std::string& /*plugin*/, const std::string& /*what*/,
                        bool /*goesOn*/) {}
  // A file of the recording cannot be written; the recording goes on with what it still can.
  virtual void OnWriteError(const std::string& /*error*/) {}
  // recording.json cannot be written: the file and why.
  virtual void OnReportError(const std::string& /*error*/) {}
  // A call into the plug-in did not return; why says which and how long it was waited for.
  virtual void OnLeftBehind(const std::string& /*plugin*/, const std::string& /*why*/) {}
  // Everything that was lost or failed, once the files are gathered; not called when none.
  virtual void OnProblems(const std::vector<std::string>& /*problems*/) {}
  // A file of the recording is in its place in the out folder.
  virtual void OnFile(const std::filesystem::path& /*file*/) {}
};

}  // namespace lumplg
