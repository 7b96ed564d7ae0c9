/*
 * Puts the events of every event file into one list by time and gives the exports their items,
 * values and state as text. EventsByTime reads file after file; AddEvent appends each event and,
 * on an end, fills in the duration of the start it closes. Open starts are kept as indexes into
 * the list, so the sort has to wait until all files are read. Each file has its own open starts,
 * so no state closes across files.
 */
#include "event_table.h"

#include <algorithm>
#include <deque>
#include <map>

namespace lumplg {

namespace {

// Starts still waiting for their end, by first and third element, oldest first.
using OpenStates = std::map<std::pair<std::int32_t, std::int32_t>, std::deque<std::size_t>>;

void AddEvent(const RecordingContent::NamedEvent& event, const std::string& generator,
              std::size_t file, OpenStates* open, std::vector<TimedEvent>* events) {
  const std::pair key(event.record->firstElement, event.record->details.thirdElement);
  std::optional<double> duration = 0.0;
  bool closesState = false;
  if (event.record->state == ZRS::eEventStateStart) {
    duration.reset();
    (*open)[key].push_back(events->size());
  } else if (event.record->state == ZRS::eEventStateEnd) {
    // Ends close starts first in, first out: with starts at 2 s and 5 s under one key, an end at 7
    // s gives the first a duration of 5 s and leaves the second to the next end. An end that finds
    // no start stays in the list with duration 0 and closesState false.
    auto starts = open->find(key);
    if (starts != open->end() && !starts->second.empty()) {
      TimedEvent& start = (*events)[starts->second.front()];
      start.duration = event.seconds - start.seconds;
      starts->second.pop_front();
      closesState = true;
    }
  }
  events->push_back({event.seconds, duration, closesState, event.record->state, event.first,
                     event.third, event.items, event.values, event.comment, generator, file});
}

}  // namespace

std::vector<TimedEvent> EventsByTime(const RecordingContent& recording, ReadFailures* failures,
                                     std::vector<bool>* complete) {
  std::vector<TimedEvent> events;
  if (complete != nullptr) complete->clear();
  for (std::size_t i = 0; i < recording.EventFiles().size(); ++i) {
    const RecordingContent::EventFile& file = recording.EventFiles()[i];
    OpenStates open;
    const bool read = failures->Try([&] {
      RecordingContent::ForEachEvent(file, [&](const RecordingContent::NamedEvent& event) {
        AddEvent(event, file.generator, i, &open, &events);
      });
    });
    if (complete != nullptr) complete->push_back(read);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.seconds < b.seconds; });
  return events;
}

std::string ItemsText(const TimedEvent& event) {
  std::string text;
  for (const std::string& item : event.items) text += (text.empty() ? "" : " | ") + item;
  return text;
}

std::string ValuesText(const TimedEvent& event) {
  std::string text;
  for (const auto& [item, value] : event.values) {
    text += (text.empty() ? "" : " | ") + item + "=" + ExactNumber(value);
  }
  return text;
}

const char* StateText(ZRS::EventState state) {
  switch (state) {
    case ZRS::eEventStatePoint:
      return "point";
    case ZRS::eEventStateStart:
      return "start";
    case ZRS::eEventStateEnd:
      return "end";
    default:
      return "none";
  }
}

}  // namespace lumplg
