// What a recording session is asked to do, as a value a host program fills in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recording/recording_labels.h"
#include "session/export.h"

namespace lumplg {

inline constexpr double kInProcessCallSeconds = 15.0;
// How much longer the host waits for a call into an isolated plug-in than its proxy does, so
// that the proxy ends a surrogate that hangs, and the host is not left with a thread in it.
inline constexpr double kProxyMarginSeconds = 5.0;

struct SESSION_EXPORT SessionConfig {
  double seconds = 10.0;             // inf: until Stop
  std::string out;                   // empty: recording-YYYYmmdd-HHMMSS
  std::vector<std::string> plugins;  // CLSIDs or ProgIDs; empty: every installed plug-in
  std::string codingScheme;          // JSON file; empty: start from an empty scheme
  bool strict = false;               // the scheme gains no names; the names left out are told
  double waitLimit = 30.0;           // seconds after the stop before the wait is ended
  // Seconds a call into a plug-in may take: a surrogate's fetches and lifecycle calls, and an
  // in-process plug-in's lifecycle calls. None: the platform's limits for surrogates, and
  // kInProcessCallSeconds.
  std::optional<double> callTimeout;
  bool isolate = false;    // every plug-in in a surrogate process of its own
  bool restart = false;    // a lost isolated plug-in is created again and goes on
  std::string pluginPath;  // absolute base folder of the plug-ins' data folders (UTF-8)
  // The recording has an event source of the host's own, "Markers", that takes what
  // RecordingSession::AddMarker is given, in an event-data file of its own.
  bool markers = false;
  RecordingLabels labels;

  // Why the session would refuse these values; empty when it takes them.
  std::vector<std::string> Problems() const;
  // Sets the process's isolation, restart and call limits from these values; the session does
  // at its start. A front end that lists plug-ins before a session runs calls it first, so that
  // the listing runs as isolated as the recording. Throws RecordingError when isolation is
  // asked for where no surrogate exists.
  void ApplyToPlatform() const;
};

}  // namespace lumplg
