// One recording with the selected plug-ins, driven through the whole lifecycle as the host
// application drives it, and its files gathered in one out folder: the session a host program
// runs without the command line.
//
// Run goes idle -> starting -> recording -> stopping -> waiting (for the last data) -> saving
// -> finished, or to failed when the recording is refused. Every call into a plug-in runs on a
// thread of its own, within a time limit, so that a plug-in that hangs is left behind and the
// others go on. The caller sets up COM and the platform's call limits before Run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "session/export.h"
#include "session/marker.h"
#include "session/session_config.h"
#include "session/session_observer.h"
#include "session/session_result.h"
#include "session/session_state.h"

namespace lumplg {

class SESSION_EXPORT RecordingSession {
 public:
  // observer, when given, outlives the session.
  explicit RecordingSession(SessionConfig config, SessionObserver* observer = nullptr);
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // Runs the recording to its end and returns what it ended with; throws RecordingError for
  // what stops it from starting (invalid values, no plug-ins, one that cannot be opened, an
  // out folder that cannot be made). Once: a second Run throws RecordingError.
  SessionResult Run();

  // [any thread, a signal handler too: atomics only] The first Stop ends the recording (before
  // Run: as soon as it has started); the second also ends the wait for the last data and gives
  // up a call into a plug-in that has not returned. by names who stopped it, for
  // recording.json's "stopped_by"; it must outlive the session (a literal, or a signal's name).
  void Stop(const char* by);

  // [any thread] With SessionConfig::markers: adds the marker to the recording's "Markers" and
  // returns its time (microseconds since the start) once its journal has committed it; none
  // while the recording is not running (not started yet, or stopped). Throws
  // std::invalid_argument for a marker that is not valid (no name, a time out of range, a
  // comment over 1024 bytes) and RecordingError when it cannot be written.
  std::optional<std::int64_t> AddMarker(const Marker& marker);

  SessionState State() const;
  // Whether a thread was left in a plug-in call that never returned: then nothing that thread
  // may use can be torn down, and the process should end without unloading anything.
  bool LeftSomethingBehind() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace lumplg
