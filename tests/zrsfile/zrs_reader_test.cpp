/*
 * Checks KCZRSZrsReader on files that each test makes in its own folder, with the whole-file
 * writer, with plain SQL or as raw bytes. Good files are read in one go with Read, or opened with
 * Open and then walked, by callback in record order or step by step in time order. The tables of
 * damages start from a complete file, spoil it and hand the expected reason to ExpectRefused,
 * which tries both Read and the walk by time. Other tests compare the folder and the file's bytes
 * before and after, because reading must leave no trace.
 */
#include "host/zrsfile/zrs_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "host/general/string_util.h"
#include "host/zrsfile/zrs_format.h"
#include "support/non_regular_files.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"
#include "zrsfile/zrs_samples.h"

namespace {

namespace fs = std::filesystem;
using zrs_test::SampleEvents;

// Base of the plain tests and of both parameterized suites below, which share its path and its
// refusal checks.
class ZrsReaderTest : public testing::Test {
 protected:
  // Only the path: the file does not exist until a test writes it.
  fs::path File() const { return dir_.Path() / "events.zrs"; }

  // A refused file leaves the reader empty and says why.
  void ExpectRefused(const std::string& reasonPart) {
    KCZRSZrsReader reader(File().u16string());
    EXPECT_FALSE(reader.Read());
    const std::string reason = kstringutil::ToUtf8(reader.GetError());
    EXPECT_NE(reason.find(reasonPart), std::string::npos) << reason;
    // Damage must not pass for an unsaved journal, not even in a file whose user_version is 0 but
    // which has no journal table.
    EXPECT_FALSE(reader.IsNeverSaved()) << reason;
    // The fault may lie behind records that are good. None of those may remain, nor the times, so
    // a caller cannot take a part for the whole.
    EXPECT_TRUE(reader.GetEvents().empty());
    EXPECT_EQ(reader.GetStartTime().GetMicroseconds(), 0);
    EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 0);
    ExpectRefusedByTime(reasonPart);
  }

  // The walk by time checks the records as the walk in record order does.
  void ExpectRefusedByTime(const std::string& reasonPart) {
    KCZRSZrsReader reader(File().u16string());
    // Where Open itself refuses the file there is nothing to walk, and Read has already been
    // checked for the reason.
    if (!reader.Open()) return;
    std::unique_ptr<KCZRSZrsReader::EventsByTime> events = reader.ReadEventsByTime();
    std::string reason = kstringutil::ToUtf8(reader.GetError());
    // A fault found while the walk is set up gives null and an error on the reader; one found
    // during the walk is told by the walk itself.
    if (events != nullptr) {
      ZRSEvent::Event event;
      // Next returns false at the end and at a fault alike, so only GetError afterwards tells
      // which it was.
      while (events->Next(&event)) {
      }
      reason = kstringutil::ToUtf8(events->GetError());
    }
    EXPECT_NE(reason.find(reasonPart), std::string::npos) << "by time: " << reason;
  }

  lum_test::TempDir dir_;
};

// A file made by any SQLite client along the documented schema reads as well as our own.
TEST_F(ZrsReaderTest, ReadsAFileMadeWithPlainSql) {
  // The rows go in out of order on purpose, event 1 before event 0 and item position 1 before 0:
  // the reader has to order them by seq and position, not as they were inserted.
  lum_test::ExecuteSql(File(), R"sql(
    PRAGMA user_version = 1;
    CREATE TABLE recording (start_time_us INTEGER NOT NULL, duration_us INTEGER NOT NULL);
    CREATE TABLE events (seq INTEGER PRIMARY KEY, time_offset_us INTEGER NOT NULL,
      first_element INTEGER NOT NULL, third_element INTEGER NOT NULL, state INTEGER NOT NULL,
      comment TEXT NOT NULL, trailing INTEGER NOT NULL);
    CREATE TABLE event_items (event_seq INTEGER NOT NULL REFERENCES events(seq),
      position INTEGER NOT NULL, element INTEGER NOT NULL, PRIMARY KEY (event_seq, position));
    CREATE TABLE event_values (event_seq INTEGER NOT NULL REFERENCES events(seq),
      element INTEGER NOT NULL, value REAL, PRIMARY KEY (event_seq, element));
    INSERT INTO recording VALUES (1000, 2000);
    INSERT INTO events VALUES (1, 20, 5, 6, 3, 'zwei', 0), (0, 10, 1, 2, 1, 'eins', 0);
    INSERT INTO event_items VALUES (1, 1, 9), (0, 0, 4), (1, 0, 8);
    INSERT INTO event_values VALUES (1, 3, 2), (1, 2, NULL);
  )sql");

  KCZRSZrsReader reader(File().u16string());
  ASSERT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  EXPECT_EQ(reader.GetStartTime().GetMicroseconds(), 1000);
  EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 2000);
  const auto& events = reader.GetEvents();
  ASSERT_EQ(events.size(), 2u);
  // Event 0 has one item and no value rows, which gives an empty map and not an error.
  EXPECT_EQ(events[0], zrs_test::MakeEvent(10, 1, 2, {4}, {}, ZRS::eEventStatePoint, u"eins"));
  EXPECT_EQ(events[1].comment, u"zwei");
  // Stored as (1, 1, 9) and then (1, 0, 8), so ordering by position gives 8 before 9.
  EXPECT_EQ(events[1].details.itemElements, (std::vector<std::int32_t>{8, 9}));
  EXPECT_EQ(events[1].details.itemValues.at(3), 2.0);
  // SQL's NULL stands for a value that is not a number. NaN equals nothing, itself included, so
  // EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(events[1].details.itemValues.at(2)));
  EXPECT_FALSE(reader.HasElementNames()) << "a file from before the elements table";
  // Without the table the names are still there to ask for, just empty; HasElementNames tells this
  // from a table without rows.
  EXPECT_EQ(reader.GetElementNames(), ZRSEvent::ElementNames());
}

// Also a finished file whose writer left it in WAL mode: the reader makes no side files.
TEST_F(ZrsReaderTest, ReadingLeavesTheFileAsItWas) {
  for (const char* mode : {"DELETE", "WAL"}) {
    fs::remove(File());
    ASSERT_TRUE(zrs_test::WriteFile(File(), SampleEvents()));
    // WAL mode is kept in the database file itself, so it still holds for the reader after this
    // connection is gone.
    lum_test::ExecuteSql(File(), std::string("PRAGMA journal_mode = ") + mode);
    // Taken after the change of mode, which itself rewrites the file's header.
    const std::string before = zrs_test::ReadBytes(File());

    KCZRSZrsReader reader(File().u16string());
    ASSERT_TRUE(reader.Read()) << mode << ": " << kstringutil::ToUtf8(reader.GetError());
    EXPECT_EQ(reader.GetEvents(), SampleEvents()) << mode;
    EXPECT_EQ(zrs_test::ReadBytes(File()), before) << mode;
    // An ordinary SQLite connection would put a -wal and a -shm beside a file in WAL mode; these
    // would show up here as further entries.
    EXPECT_EQ(zrs_test::Entries(dir_.Path()), std::vector<fs::path>{File()}) << mode;
  }
}

// The callback's result steers the walk: true asks for the next record, false ends it.
TEST_F(ZrsReaderTest, GivesTheEventsOneAtATimeUntilTold) {
  std::vector<ZRSEvent::Event> events;
  for (int i = 0; i < 3; ++i) {
    for (const ZRSEvent::Event& event : SampleEvents()) events.push_back(event);
  }
  ASSERT_TRUE(zrs_test::WriteFile(File(), events, 1000, 2000));
  KCZRSZrsReader reader(File().u16string());
  ASSERT_TRUE(reader.Open()) << kstringutil::ToUtf8(reader.GetError());
  // The times are known from Open on, before a record is read.
  EXPECT_EQ(reader.GetStartTime().GetMicroseconds(), 1000);
  EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 2000);
  // One walk to the end and one that breaks off after 5 records, on the same reader: the second
  // must begin at the first record again.
  for (const std::size_t stop : {events.size(), std::size_t{5}}) {
    std::vector<ZRSEvent::Event> seen;
    // Ending early at the callback's wish is a success, so ReadEvents returns true both times.
    EXPECT_TRUE(reader.ReadEvents([&](const ZRSEvent::Event& event) {
      seen.push_back(event);
      return seen.size() < stop;
    }));
    EXPECT_EQ(seen, std::vector<ZRSEvent::Event>(events.begin(), events.begin() + stop));
  }
  EXPECT_TRUE(reader.GetEvents().empty()) << "only Read keeps them";
}

// Two walks at once, each in time order with the records of one time in record order.
TEST_F(ZrsReaderTest, GivesTheEventsByTimeTiesInRecordOrder) {
  std::vector<ZRSEvent::Event> events = SampleEvents();
  const std::vector<ZRSEvent::Event> again = SampleEvents();
  // Each record comes twice, so each time is shared by at least two records, and the second copy
  // runs backwards to break up the time order.
  events.insert(events.end(), again.rbegin(), again.rend());
  ASSERT_TRUE(zrs_test::WriteFile(File(), events, 1000, 2000));
  std::vector<ZRSEvent::Event> expected = events;
  // A stable sort keeps records of equal time in their record order, the very rule that the walk
  // has to follow.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return a.timeOffset.GetMicroseconds() < b.timeOffset.GetMicroseconds();
  });
  // Guards the test itself: were the records in time order already, a walk in plain record order
  // would pass too.
  ASSERT_NE(expected, events) << "the sample is out of time order";

  KCZRSZrsReader reader(File().u16string());
  ASSERT_TRUE(reader.Open()) << kstringutil::ToUtf8(reader.GetError());
  const auto first = reader.ReadEventsByTime();
  const auto second = reader.ReadEventsByTime();
  ASSERT_TRUE(first != nullptr && second != nullptr);
  std::vector<ZRSEvent::Event> seenFirst;
  std::vector<ZRSEvent::Event> seenSecond;
  // The walks take turns, one step each, so a position shared between them would make both lose
  // records. They fill the same event, which is why it is copied away before the other walk moves
  // on.
  for (ZRSEvent::Event event; first->Next(&event);) {
    seenFirst.push_back(event);
    if (second->Next(&event)) seenSecond.push_back(event);
  }
  EXPECT_EQ(seenFirst, expected);
  EXPECT_EQ(seenSecond, expected);
  // An empty error after the last Next means that the walk reached the end and did not break off
  // at a fault.
  EXPECT_EQ(first->GetError(), u"");
}

// A journal, with its writer gone or still at it: never saved, not damaged, and left as it is.
TEST_F(ZrsReaderTest, AJournalIsNeverSavedAndLeftAsItIs) {
  // Built with SQL alone, without the journal class: the usual tables, user_version 0 and a
  // journal table with its one row.
  const std::string journal = std::string(zrsfile::kSchemaSql) + "PRAGMA user_version = 0;" +
                              zrsfile::kJournalTableSql +
                              "INSERT INTO journal VALUES (1000, 2000);";
  for (const bool writerAlive : {false, true}) {
    // The second round needs an empty folder, without the database of the first.
    fs::remove_all(dir_.Path() / "journal");
    const fs::path folder = dir_.Path() / "journal";
    fs::create_directory(folder);
    const fs::path file = folder / "~Plugin.zrs";
    sqlite3* writer = nullptr;
    // A connection of the test's own, because it has to stay open across the read in the second
    // round.
    ASSERT_EQ(sqlite3_open(lum_test::SqliteFileName(file).c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, journal.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closing the last connection makes SQLite move the WAL into the main file and remove the side
    // files. With the writer alive they stay, and the reader meets a database in use.
    if (!writerAlive) sqlite3_close(writer);
    const std::vector<fs::path> entries = zrs_test::Entries(folder);
    const std::string bytes = zrs_test::ReadBytes(file);

    KCZRSZrsReader reader(file.u16string());
    EXPECT_FALSE(reader.Read());
    EXPECT_TRUE(reader.IsNeverSaved()) << writerAlive;
    const std::string reason = kstringutil::ToUtf8(reader.GetError());
    EXPECT_NE(reason.find("never saved"), std::string::npos) << reason;
    EXPECT_NE(reason.find("lumplg recover"), std::string::npos) << reason;
    EXPECT_EQ(zrs_test::Entries(folder), entries) << writerAlive;
    EXPECT_EQ(zrs_test::ReadBytes(file), bytes) << writerAlive;
    // Closed only after the comparisons, since closing changes both the folder and the main file.
    if (writerAlive) sqlite3_close(writer);
  }
}

// No time limit is set here, so an Open that blocks would show as a test that does not end.
TEST_F(ZrsReaderTest, WhatIsNoRegularFileIsRefusedWithoutBlocking) {
  const lum_test::NonRegularFiles special(dir_.Path(), ".zrs");
  for (const fs::path& path : special.Paths()) {
    KCZRSZrsReader reader(path.u16string());
    EXPECT_FALSE(reader.Open()) << path;
    EXPECT_FALSE(reader.IsNeverSaved()) << path;
    // The whole text is compared, not a part: the reader's reason comes without the path that the
    // journal's errors begin with.
    EXPECT_EQ(kstringutil::ToUtf8(reader.GetError()), "not a regular file") << path;
  }
}

// One damage and a part of the reason that it must give.
struct DamageCase {
  const char* name;
  const char* sql;  // run on a complete file
  const char* reason;
};

// The statements rely on what SampleEvents and SampleNames hold: an UPDATE or DELETE that matches
// no row leaves the file whole, and its case fails because Read succeeds. The records are numbered
// 0 to 3, so event_seq 99 and -1 miss them on either side. 4294967296 is 2 to the power of 32; cut
// to 32 bits it would be 0 and look like a good element. In elements_twice the table is built anew
// without any constraint, so that each row can stand in it twice.
const DamageCase kDamages[] = {
    {"other_version", "PRAGMA user_version = 2", "user_version is 2, not 1"},
    {"no_version", "PRAGMA user_version = 0", "user_version is 0"},
    {"table_missing", "DROP TABLE event_values", "no table event_values"},
    {"view_in_place_of_table",
     "ALTER TABLE events RENAME TO old_events; CREATE VIEW events AS SELECT * FROM old_events",
     "no table events"},
    {"column_missing", "ALTER TABLE events DROP COLUMN trailing", "events lacks column trailing"},
    {"column_renamed", "ALTER TABLE event_items RENAME COLUMN element TO elem",
     "event_items lacks column element"},
    {"column_added", "ALTER TABLE recording ADD COLUMN extra", "recording has more columns"},
    {"recording_empty", "DELETE FROM recording", "recording has no row"},
    {"recording_twice", "INSERT INTO recording VALUES (1, 2)", "more than one row"},
    {"text_as_time", "UPDATE events SET time_offset_us = 'soon' WHERE seq = 1",
     "event 1, time_offset_us: not an integer"},
    {"element_too_wide", "UPDATE events SET first_element = 4294967296 WHERE seq = 2",
     "first_element: 4294967296 is not a 32-bit value"},
    {"unknown_state", "UPDATE events SET state = 4 WHERE seq = 0", "state: 4 is no event state"},
    {"blob_comment", "UPDATE events SET comment = X'00FF' WHERE seq = 0", "comment: not a text"},
    {"seq_gap", "DELETE FROM events WHERE seq = 1", "event 1: seq does not follow on"},
    {"item_of_no_event", "UPDATE event_items SET event_seq = 99 WHERE position = 2",
     "event_items.event_seq 99 names no event"},
    {"item_position_gap", "DELETE FROM event_items WHERE event_seq = 0 AND position = 1",
     "position does not follow on"},
    {"value_of_no_event", "UPDATE event_values SET event_seq = -1 WHERE element = 5",
     "event_values.event_seq -1 names no event"},
    {"text_as_value", "UPDATE event_values SET value = 'much' WHERE element = 5",
     "value: not a number"},
    {"elements_column_missing", "ALTER TABLE elements DROP COLUMN item_text",
     "elements lacks column item_text"},
    {"elements_view_in_place_of_table",
     "ALTER TABLE elements RENAME TO old; CREATE VIEW elements AS SELECT * FROM old",
     "no table elements"},
    {"elements_unknown_kind", "UPDATE elements SET kind = 'fourth' WHERE element = 3",
     "'fourth' is no kind of element"},
    {"elements_text_as_id", "UPDATE elements SET element = 'x' WHERE element = 3",
     "elements row first element: not an integer"},
    {"elements_blob_name", "UPDATE elements SET name = X'00FF' WHERE element = 7",
     "elements row item 7, name: not a text"},
    {"elements_item_text_of_a_first_name",
     "UPDATE elements SET item_text = 'x' WHERE kind = 'first' AND element = 3",
     "elements row first 3: an item text"},
    {"elements_twice",
     "ALTER TABLE elements RENAME TO old; CREATE TABLE elements (kind, element, name, item_text);"
     "INSERT INTO elements SELECT * FROM old; INSERT INTO elements SELECT * FROM old; "
     "DROP TABLE old",
     "twice"},
};

class ZrsReaderDamageTest : public ZrsReaderTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(ZrsReaderDamageTest, IsRefusedWithItsReason) {
  // Start and duration are 1 and 2, not 0, so the zeros that ExpectRefused looks for cannot come
  // from the file. The names are needed by the cases that damage the elements table.
  ASSERT_TRUE(zrs_test::WriteFile(File(), SampleEvents(), 1, 2, zrs_test::SampleNames()));
  lum_test::ExecuteSql(File(), GetParam().sql);
  ExpectRefused(GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrsReaderDamageTest, testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A file given as bytes, made from those of a complete one or without regard to them.
struct BytesCase {
  const char* name;
  std::string (*contents)(const std::string& complete);
};

// header_only keeps the 100 bytes of SQLite's database header and nothing of the tables.
// first_half begins well but lacks pages that the header counts. pages_scrambled leaves the first
// 4096 bytes alone and overwrites every 97th byte from 4113 on, so the start of the file looks
// right and the fault only shows further in.
const BytesCase kBytes[] = {
    {"empty", [](const std::string&) { return std::string(); }},
    {"text", [](const std::string&) { return std::string("event,time\n1,2\n"); }},
    {"garbage",
     [](const std::string& complete) {
       std::string bytes = complete;
       // The cast keeps the low eight bits of a running product, so the bytes begin with 7 and 138
       // and are the same in each run.
       for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
       return bytes;
     }},
    {"header_only", [](const std::string& complete) { return complete.substr(0, 100); }},
    {"first_half",
     [](const std::string& complete) { return complete.substr(0, complete.size() / 2); }},
    {"pages_scrambled",
     [](const std::string& complete) {
       std::string bytes = complete;
       for (std::size_t i = 4096 + 17; i < bytes.size(); i += 97) bytes[i] = '\x5A';
       return bytes;
     }},
};

class ZrsReaderBytesTest : public ZrsReaderTest, public testing::WithParamInterface<BytesCase> {};

TEST_P(ZrsReaderBytesTest, IsRefused) {
  // Enough records to spread over several pages.
  const std::vector<ZRSEvent::Event> sample = SampleEvents();
  std::vector<ZRSEvent::Event> many;
  // 300 times the four sample records, 1200 in all.
  for (int i = 0; i < 300; ++i) many.insert(many.end(), sample.begin(), sample.end());
  ASSERT_TRUE(zrs_test::WriteFile(File(), many));
  // The complete file is read before the next statement puts the spoiled bytes under the same
  // name.
  const std::string bytes = GetParam().contents(zrs_test::ReadBytes(File()));
  dir_.WriteFile(File().filename().string(), bytes);

  // All these cases share one reason, wherever in the file SQLite stumbles.
  ExpectRefused("not an event-data file");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrsReaderBytesTest, testing::ValuesIn(kBytes),
                         [](const auto& info) { return std::string(info.param.name); });

// SQLite makes a missing database when it is opened with its default flags. ExpectRefused tries
// Read and Open, and neither may leave an empty file behind.
TEST_F(ZrsReaderTest, AMissingFileIsRefusedAndNotMade) {
  ExpectRefused("cannot open");
  EXPECT_FALSE(fs::exists(File()));
}

}  // namespace
