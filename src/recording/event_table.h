// The events of a whole recording as the exports show them: every event of every event file in
// one stream by time, each state's start with the time until its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording/export.h"
#include "recording/recording_content.h"

namespace lumplg {

struct TimedEvent {
  std::int64_t us;  // microseconds since the recording's start
  double seconds;   // the same in seconds
  // For a start, until the next end after it in time of the same file with the same first and
  // third element; none when that end never came. 0 for the others, which mark a moment.
  std::optional<std::int64_t> durationUs;
  std::optional<double> duration;  // the same in seconds
  // An end that gave a start its duration: where a state is shown by its start, it needs no
  // mark of its own.
  bool closesState = false;
  ZRS::EventState state;
  std::string first;
  std::string third;  // empty when the event names none
  std::vector<std::string> items;
  std::vector<std::pair<std::string, double>> values;  // NaN allowed
  std::string comment;
  std::string generator;
  std::size_t file;  // its file's place in the recording's EventFiles()
};

// Calls visit for every event by time, ties in the order of the files and of their records.
// The files are read side by side, so that memory does not grow with their events; it grows
// only with the ends of other states that come before the end of a state. A file that cannot
// be read to its end is told to failures and gives the events before the fault. complete, when
// given, gets per event file whether it was read to its end.
RECORDING_EXPORT void ForEachEventByTime(const RecordingContent& recording, ReadFailures* failures,
                                         const std::function<void(const TimedEvent&)>& visit,
                                         std::vector<bool>* complete = nullptr);

// The items, and the values as name=value, each list joined by " | ".
RECORDING_EXPORT std::string ItemsText(const TimedEvent& event);
RECORDING_EXPORT std::string ValuesText(const TimedEvent& event);

// "point", "start", "end" or "none".
RECORDING_EXPORT const char* StateText(ZRS::EventState state);

}  // namespace lumplg
