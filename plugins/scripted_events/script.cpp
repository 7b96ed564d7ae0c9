/*
 * Turns a JSON document into events sorted by time, and builds a default document in the same
 * form. ParseScript hands each event to ParseEvent, which hands its items to ParseItem; the first
 * wrong field throws, so a caller gets a whole script or none. Times are milliseconds in the
 * document and microseconds in the result.
 */
#include "plugins/scripted_events/script.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lum_samples {
namespace {

// In microseconds this is 1e15, which fits easily into the 64-bit time.
constexpr double kLatestEventMs = 1e12;  // some thirty years into a recording
constexpr std::size_t kMaxItemsPerEvent = 1024;

ScriptItem ParseItem(const Json& item) {
  RequireObject(item, "item");
  ScriptItem parsed;
  parsed.name = TextField(item, "name");
  parsed.type = IntegerField(item, "type", 0, 0, 2);
  // The bounds are those of double itself, so any finite value passes.
  parsed.value = NumberField(item, "value", 0.0, std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::max());
  parsed.text = TextField(item, "text");
  return parsed;
}

ScriptEvent ParseEvent(const Json& event) {
  RequireObject(event, "event");
  ScriptEvent parsed;
  // Rounded to the nearest microsecond, so fractions of a millisecond count: 33.3667 ms gives
  // 33367. Without a fallback, an event that has no time is an error.
  parsed.time =
      std::llround(NumberField(event, "time_ms", std::nullopt, 0, kLatestEventMs) * 1000.0);
  parsed.type = IntegerField(event, "type", 0, 0, 2);
  parsed.firstName = TextField(event, "first");
  parsed.secondName = TextField(event, "second");
  parsed.thirdName = TextField(event, "third");
  parsed.comment = TextField(event, "comment");
  // An absent list means no items. One that is null is refused as missing, because contains sees
  // the key and ArrayField does not accept null.
  if (event.contains("items")) {
    const Json& items = ArrayField(event, "items");
    // Checked before the loop, so an overlong list is refused before its items are parsed.
    if (items.size() > kMaxItemsPerEvent) throw SettingsError("items: too many");
    for (const Json& item : items) parsed.items.push_back(ParseItem(item));
  }
  return parsed;
}

// The library makes an object of a braced list when each element is a pair that starts with a
// string.
Json Item(const char* name, int type, double value, const char* text) {
  return {{"name", name}, {"type", type}, {"value", value}, {"text", text}};
}

Json Event(int timeMs, int type, const char* first, const char* third, const char* comment,
           Json items) {
  return {{"time_ms", timeMs}, {"type", type},       {"first", first},           {"second", ""},
          {"third", third},    {"comment", comment}, {"items", std::move(items)}};
}

}  // namespace

// Looks only at "events"; other keys of the document are ignored here.
std::vector<ScriptEvent> ParseScript(const Json& document) {
  std::vector<ScriptEvent> events;
  for (const Json& event : ArrayField(document, "events")) events.push_back(ParseEvent(event));
  // Playback walks the list once from front to back and relies on this order. The sort must be
  // stable, or events with equal times could change places.
  std::stable_sort(events.begin(), events.end(),
                   [](const ScriptEvent& a, const ScriptEvent& b) { return a.time < b.time; });
  return events;
}

Json DefaultScript() {
  // Types: event 0 a point in time, 1 a state begins, 2 it ends; item 0 plain, 1 with a
  // value, 2 a value for the item that its text names.
  const Json events = Json::array({
      Event(200, 0, "Trial start", "Subject A", "Both subjects in place",
            Json::array({Item("Condition", 0, 0, "outdoor")})),
      Event(500, 1, "Walk", "Subject A", "Subject A starts walking",
            Json::array({Item("Speed", 1, 1.2, "")})),
      Event(900, 0, "Step", "Subject A", "Left foot", Json::array({Item("Foot", 0, 0, "left")})),
      Event(1300, 0, "Step", "Subject A", "Right foot", Json::array({Item("Foot", 0, 0, "right")})),
      Event(1800, 1, "Talk", "Subject B", "Subject B starts talking",
            Json::array({Item("Loudness", 2, 62.5, "Volume"), Item("Volume", 0, 0, "")})),
      Event(2400, 2, "Walk", "Subject A", "Subject A stops",
            Json::array({Item("Distance", 1, 3.4, ""), Item("Speed", 1, 0.9, "")})),
      Event(2900, 0, "Gesture", "Subject B", "Points ahead",
            Json::array({Item("Hand", 0, 0, "right"), Item("Intensity", 1, 0.7, "")})),
      Event(3400, 2, "Talk", "Subject B", "Subject B falls silent", Json::array()),
      Event(3900, 0, "Trial end", "Subject A", "", Json::array()),
  });
  // The outer braces make this an object with one key; a single pair of braces would give an array
  // of two elements.
  return {{"events", events}};
}

}  // namespace lum_samples
