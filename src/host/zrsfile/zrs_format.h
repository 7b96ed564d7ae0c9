// The layout of the event-data file, shared by its writer and its reader.
#pragma once

#include <array>
#include <cstdint>

namespace zrsfile {

constexpr std::int64_t kFormatVersion = 1;

// The tables, run inside the writer's transaction; the writer then sets user_version to
// kFormatVersion. The comments stay in the stored schema for anyone who opens the file with a
// SQLite client.
constexpr const char* kSchemaSql = R"sql(
CREATE TABLE recording (start_time_us INTEGER NOT NULL, duration_us INTEGER NOT NULL);
CREATE TABLE events (
  seq INTEGER PRIMARY KEY,          -- 0, 1, 2 ... in the order of the records
  time_offset_us INTEGER NOT NULL,
  first_element INTEGER NOT NULL,
  third_element INTEGER NOT NULL,
  state INTEGER NOT NULL,
  comment TEXT NOT NULL,
  trailing INTEGER NOT NULL);
CREATE TABLE event_items (
  event_seq INTEGER NOT NULL REFERENCES events(seq),
  position INTEGER NOT NULL,        -- 0, 1, 2 ... in list order
  element INTEGER NOT NULL,
  PRIMARY KEY (event_seq, position));
CREATE TABLE event_values (
  event_seq INTEGER NOT NULL REFERENCES events(seq),
  element INTEGER NOT NULL,
  value REAL,                       -- NULL where the value was NaN
  PRIMARY KEY (event_seq, element));
)sql";

// The names of the coding-scheme elements that the events name, each written with the first
// events that name it. Files written before it came have no such table; readers take its
// absence for "names unknown", and readers older than the table never look at it.
constexpr const char* kElementsTable = "elements";
constexpr const char* kElementsTableSql = R"sql(
CREATE TABLE elements (
  kind TEXT NOT NULL,               -- 'first', 'third' or 'item': the map the element is of
  element INTEGER NOT NULL,
  name TEXT NOT NULL,
  item_text TEXT,                   -- items only; NULL where the element has no item text
  PRIMARY KEY (kind, element));
)sql";
constexpr const char* kKindFirst = "first";
constexpr const char* kKindThird = "third";
constexpr const char* kKindItem = "item";

// A journal is the file while it is being recorded: the tables above with user_version 0 and
// the table below (one row), in WAL mode, growing by one transaction per mapping pass. It
// becomes the finished file (user_version 1, no journal table, one recording row) in one
// transaction when the recording ends, or by recovery after a crash.
constexpr std::int64_t kJournalVersion = 0;
constexpr const char* kJournalTable = "journal";
constexpr const char* kJournalTableSql = R"sql(
CREATE TABLE journal (
  start_time_us INTEGER NOT NULL,   -- 0 until the recording has started
  last_write_us INTEGER NOT NULL);  -- wall time of the last committed pass
)sql";

struct TableLayout {
  const char* name;
  std::array<const char*, 7> columns;  // unused places are null
};

constexpr std::array<TableLayout, 4> kTables = {{
    {"recording", {"start_time_us", "duration_us"}},
    {"events",
     {"seq", "time_offset_us", "first_element", "third_element", "state", "comment", "trailing"}},
    {"event_items", {"event_seq", "position", "element"}},
    {"event_values", {"event_seq", "element", "value"}},
}};

constexpr TableLayout kElementsLayout = {"elements", {"kind", "element", "name", "item_text"}};

}  // namespace zrsfile
