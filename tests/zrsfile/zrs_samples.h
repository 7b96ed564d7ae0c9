// Records and helpers shared by the event-data file tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/zrsfile/event.h"
#include "host/zrsfile/zrs_file.h"

namespace zrs_test {

// Takes the containers and the comment by value and moves them in, so callers can pass braced
// lists without an extra copy.
inline ZRSEvent::Event MakeEvent(std::int64_t offsetUs, std::int32_t first, std::int32_t third,
                                 std::vector<std::int32_t> items,
                                 std::map<std::int32_t, double> values, ZRS::EventState state,
                                 std::u16string comment) {
  ZRSEvent::Event event;
  event.timeOffset = KCGenTimeDiff(offsetUs);
  event.firstElement = first;
  event.details.thirdElement = third;
  event.details.itemElements = std::move(items);
  event.details.itemValues = std::move(values);
  event.state = state;
  event.comment = std::move(comment);
  return event;
}

// Every field in use, with the extremes a record can carry.
inline std::vector<ZRSEvent::Event> SampleEvents() {
  // The offsets are not in time order (1500000, 0, -20, INT64_MAX), so a reader that sorted by
  // time would fail the comparisons. Item 7 appears twice, and the values belong to elements 5 and
  // -4, which are not among that event's items: neither may be merged or dropped. The emoji takes
  // two UTF-16 units.
  return {
      MakeEvent(1500000, 3, -1, {7, 7, 2}, {{5, 2.5}, {-4, -0.125}}, ZRS::eEventStateStart,
                u"Gr\u00fc\u00dfe \U0001F600"),
      MakeEvent(0, -1, 12, {}, {}, ZRS::eEventStatePoint, u""),
      MakeEvent(-20, INT32_MIN, INT32_MAX, {INT32_MIN}, {{INT32_MAX, 1e300}}, ZRS::eEventStateEnd,
                u"line\nbreak, 'quote' \"double\""),
      MakeEvent(INT64_MAX, 0, 0, {0}, {{0, 0.0}}, ZRS::eEventStateNone, std::u16string(1024, u'x')),
  };
}

// Names of some of SampleEvents' elements: an empty name, an item text that is empty and one
// that is missing.
inline ZRSEvent::ElementNames SampleNames() {
  ZRSEvent::ElementNames names;
  names.firstNames = {{3, u"Walk"}, {0, u""}};
  names.thirdNames = {{12, u"Gr\u00fc\u00dfe"}};
  names.items = {{7, {u"Hand", u"left"}}, {2, {u"Speed", u""}}, {5, {u"Volume", std::nullopt}}};
  return names;
}

// Binary mode keeps line-end translation on Windows from altering the bytes. A file that cannot be
// opened gives an empty string, not an error.
inline std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns what Write reports, so callers must check it before relying on the file. Start and
// duration are set first, as Write takes just the events and names.
inline bool WriteFile(const std::filesystem::path& file, const std::vector<ZRSEvent::Event>& events,
                      std::int64_t startUs = 1'700'000'000'000'000,
                      std::int64_t durationUs = 60'000'000,
                      const ZRSEvent::ElementNames& names = {}) {
  KCZRSZrsFile zrs(file.u16string());
  zrs.SetStartTime(KCGenTime::FromMicroseconds(startUs));
  zrs.SetDuration(KCGenTimeDiff(durationUs));
  return zrs.Write(events, names);
}

inline std::vector<std::filesystem::path> Entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    entries.push_back(entry.path());
  // directory_iterator promises no order; without sorting, two lists of the same folder could
  // differ.
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace zrs_test
