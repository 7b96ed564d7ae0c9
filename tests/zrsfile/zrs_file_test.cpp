/*
 * Checks a recording file from both sides: events go out through WriteFile into a temporary
 * folder, then come back through KCZRSZrsReader or through plain SQL queries. The reader tests
 * show that a round trip loses nothing, while the SQL tests pin the tables, column types and text
 * forms that other SQLite clients see. The remaining tests look at the folder itself: what a
 * successful write leaves there, and what a failed one must not change. Expected values come from
 * the shared samples, so a changed sample event also means changing the literal rows here.
 */
#include "host/zrsfile/zrs_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "host/general/string_util.h"
#include "host/zrsfile/zrs_reader.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"
#include "zrsfile/zrs_samples.h"

namespace {

namespace fs = std::filesystem;
using lum_test::QueryRows;
using zrs_test::Entries;
using zrs_test::SampleEvents;
using zrs_test::WriteFile;

// GoogleTest builds a new fixture object for every test and every parameter, so no test sees a
// file written by another through dir_.
class ZrsFileTest : public testing::Test {
 protected:
  fs::path File() const { return dir_.Path() / "~Plugin.zrs"; }

  lum_test::TempDir dir_;
};

TEST_F(ZrsFileTest, RecordsReadBackInOrderWithTimes) {
  // The negative start time shows that the sign survives storage; a start of 0 would not reveal an
  // unsigned conversion.
  ASSERT_TRUE(WriteFile(File(), SampleEvents(), -5, 123456789));

  KCZRSZrsReader reader(File().u16string());
  ASSERT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  EXPECT_EQ(reader.GetStartTime().GetMicroseconds(), -5);
  EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 123456789);
  EXPECT_EQ(reader.GetEvents(), SampleEvents());
  EXPECT_TRUE(reader.GetError().empty());
}

// Memory statistics would take one process-wide lock at each of SQLite's allocations, on which
// the journals of many event plug-ins queue.
TEST_F(ZrsFileTest, SqliteKeepsNoMemoryStatistics) {
#if defined(_WIN32)
  // The Windows build links SQLite into each library and program: the test's own copy is not
  // the event-data library's.
  GTEST_SKIP() << "SQLite is not shared with the event-data library here";
#endif
  // The write has to come first: it makes SQLite allocate memory in this process, so a high-water
  // mark of 0 afterwards means that allocations are not being counted. Before any use of SQLite, 0
  // would prove nothing.
  ASSERT_TRUE(WriteFile(File(), SampleEvents(), 0, 1000));
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

TEST_F(ZrsFileTest, NoRecordsGiveAFileWithTheRecordingRowOnly) {
  // The last two arguments are the start time and the duration, in the column order of the
  // recording row: 42 and 7 give "42|7".
  ASSERT_TRUE(WriteFile(File(), {}, 42, 7));

  EXPECT_EQ(QueryRows(File(), "SELECT * FROM recording"), std::vector<std::string>{"42|7"});
  EXPECT_TRUE(QueryRows(File(), "SELECT * FROM events").empty());
  KCZRSZrsReader reader(File().u16string());
  ASSERT_TRUE(reader.Read());
  EXPECT_TRUE(reader.GetEvents().empty());
}

// What any SQLite client sees: the rows of the documented tables, comments in UTF-8.
TEST_F(ZrsFileTest, PlainSqliteQueriesSeeTheRows) {
  ASSERT_TRUE(WriteFile(File(), SampleEvents(), 1'700'000'000'000'000, 60'000'000));

  EXPECT_EQ(QueryRows(File(), "PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(QueryRows(File(), "SELECT * FROM recording"),
            std::vector<std::string>{"1700000000000000|60000000"});
  // Rows are numbered from 0 in the order of the written events. The size check is an ASSERT
  // because the indexing below would run past the end of a shorter result.
  const std::vector<std::string> events = QueryRows(File(), "SELECT * FROM events ORDER BY seq");
  ASSERT_EQ(events.size(), 4u);
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows: "\x9Fe" would be read as one escape that is too large for a char. The last four bytes
  // are a single character outside the 16-bit range, a surrogate pair in UTF-16.
  EXPECT_EQ(events[0],
            "0|1500000|3|-1|2|Gr\xC3\xBC\xC3\x9F"
            "e \xF0\x9F\x98\x80|0");
  EXPECT_EQ(events[1], "1|0|-1|12|1||0");
  // Both ends of the 32-bit range must fit the element columns, and the line break and quotes must
  // arrive unchanged in the comment. The next row does the same with the largest 64-bit time
  // offset and a comment of 1024 characters.
  EXPECT_EQ(events[2], "2|-20|-2147483648|2147483647|3|line\nbreak, 'quote' \"double\"|0");
  EXPECT_EQ(events[3], "3|9223372036854775807|0|0|0|" + std::string(1024, 'x') + "|0");
  // Event 0 holds the items 7, 7, 2: position keeps their order and lets the same element occur
  // twice. Event 1 has no items and so no rows.
  EXPECT_EQ(QueryRows(File(), "SELECT * FROM event_items ORDER BY event_seq, position"),
            (std::vector<std::string>{"0|0|7", "0|1|7", "0|2|2", "2|0|-2147483648", "3|0|0"}));
  // Values are keyed by element, without a position. "0.0" rather than "0" shows that a whole
  // number is still stored as a REAL.
  EXPECT_EQ(
      QueryRows(File(),
                "SELECT event_seq, element, value FROM event_values "
                "ORDER BY event_seq, element"),
      (std::vector<std::string>{"0|-4|-0.125", "0|5|2.5", "2|2147483647|1.0e+300", "3|0|0.0"}));
}

TEST_F(ZrsFileTest, SchemaIsTheDocumentedOne) {
  ASSERT_TRUE(WriteFile(File(), {}));

  const auto columns = [&](const std::string& table) {
    return QueryRows(File(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table +
                                 "') ORDER BY cid");
  };
  EXPECT_EQ(columns("recording"),
            (std::vector<std::string>{"start_time_us|INTEGER|1|0", "duration_us|INTEGER|1|0"}));
  EXPECT_EQ(
      columns("events"),
      (std::vector<std::string>{"seq|INTEGER|0|1", "time_offset_us|INTEGER|1|0",
                                "first_element|INTEGER|1|0", "third_element|INTEGER|1|0",
                                "state|INTEGER|1|0", "comment|TEXT|1|0", "trailing|INTEGER|1|0"}));
  EXPECT_EQ(columns("event_items"),
            (std::vector<std::string>{"event_seq|INTEGER|1|1", "position|INTEGER|1|2",
                                      "element|INTEGER|1|0"}));
  EXPECT_EQ(
      columns("event_values"),
      (std::vector<std::string>{"event_seq|INTEGER|1|1", "element|INTEGER|1|2", "value|REAL|0|0"}));
  EXPECT_EQ(columns("elements"), (std::vector<std::string>{"kind|TEXT|1|1", "element|INTEGER|1|2",
                                                           "name|TEXT|1|0", "item_text|TEXT|0|0"}));
  // UNION ALL keeps both rows although they are equal; a plain UNION would merge them and hide a
  // missing foreign key on one of the tables.
  EXPECT_EQ(QueryRows(File(),
                      "SELECT \"table\", \"from\", \"to\" FROM "
                      "pragma_foreign_key_list('event_items') UNION ALL "
                      "SELECT \"table\", \"from\", \"to\" FROM "
                      "pragma_foreign_key_list('event_values')"),
            (std::vector<std::string>{"events|event_seq|seq", "events|event_seq|seq"}));
}

// A missing item text is NULL, an empty one stays a text; both read back as written.
TEST_F(ZrsFileTest, TheElementsNamesAreStoredAndReadBack) {
  ASSERT_TRUE(WriteFile(File(), SampleEvents(), 1, 2, zrs_test::SampleNames()));

  EXPECT_EQ(QueryRows(File(),
                      "SELECT kind, element, name, ifnull(item_text, 'NULL') FROM elements "
                      "ORDER BY kind, element"),
            (std::vector<std::string>{"first|0||NULL", "first|3|Walk|NULL", "item|2|Speed|",
                                      "item|5|Volume|NULL", "item|7|Hand|left",
                                      "third|12|Gr\xC3\xBC\xC3\x9F"
                                      "e|NULL"}));
  KCZRSZrsReader reader(File().u16string());
  ASSERT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  EXPECT_TRUE(reader.HasElementNames());
  EXPECT_EQ(reader.GetElementNames(), zrs_test::SampleNames());
  EXPECT_EQ(reader.GetEvents(), SampleEvents());
}

// SQLite has no NaN and stores NULL in its place, which is why the value column allows NULL. The
// values are checked singly because NaN is unequal to itself, so comparing whole events would fail
// even after a correct round trip.
TEST_F(ZrsFileTest, NanValuesAreStoredAsNullAndReadBackAsNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(WriteFile(File(), {zrs_test::MakeEvent(1, 1, 1, {}, {{3, nan}, {4, 1.5}},
                                                     ZRS::eEventStatePoint, u"")}));

  EXPECT_EQ(QueryRows(File(), "SELECT element, value FROM event_values ORDER BY element"),
            (std::vector<std::string>{"3|NULL", "4|1.5"}));
  KCZRSZrsReader reader(File().u16string());
  ASSERT_TRUE(reader.Read());
  const auto& values = reader.GetEvents().at(0).details.itemValues;
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(std::isnan(values.at(3)));
  EXPECT_EQ(values.at(4), 1.5);
}

TEST_F(ZrsFileTest, SuccessLeavesOnlyTheFileInTheFolder) {
  ASSERT_TRUE(WriteFile(File(), SampleEvents()));
  EXPECT_EQ(Entries(dir_.Path()), std::vector<fs::path>{File()});
}

// An empty file is the name that the host reserved; a complete file is an older recording.
TEST_F(ZrsFileTest, AFileAtThePathIsReplacedByTheCompleteOne) {
  // One event against the samples' four: rows left over from the older file would show in the
  // comparison below.
  const std::vector<ZRSEvent::Event> older = {SampleEvents().at(1)};
  // Both passes use the same path, so the second starts with the file of the first. Writing the
  // older event over it makes the contents differ again; otherwise a write that did nothing would
  // pass.
  for (const bool reserved : {true, false}) {
    SCOPED_TRACE(reserved ? "reserved name" : "older file");
    if (reserved) {
      std::ofstream reserve(File());
    } else {
      ASSERT_TRUE(WriteFile(File(), older));
    }
    ASSERT_TRUE(WriteFile(File(), SampleEvents()));

    KCZRSZrsReader reader(File().u16string());
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetEvents(), SampleEvents());
  }
}

struct FailureCase {
  const char* name;
  // Makes the situation below the test folder and gives the path to write.
  fs::path (*prepare)(const fs::path& dir);
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in
// FailureCase.
const FailureCase kFailures[] = {
    {"folder missing", [](const fs::path& dir) { return dir / "missing" / "~Plugin.zrs"; }},
    {"parent is a regular file",
     [](const fs::path& dir) {
       // The temporary stream is closed at the end of this statement, so the file is complete
       // before its path is used as a folder.
       std::ofstream(dir / "plain") << "not a folder";
       return dir / "plain" / "~Plugin.zrs";
     }},
    {"path is a folder",
     [](const fs::path& dir) {
       // The inner folder keeps the one at the path from being empty, since a plain remove would
       // delete an empty folder.
       fs::create_directories(dir / "~Plugin.zrs" / "inside");
       return dir / "~Plugin.zrs";
     }},
};

class ZrsFileFailureTest : public ZrsFileTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(ZrsFileFailureTest, WriteFailsAndLeavesTheFolderAsItWas) {
  const fs::path path = GetParam().prepare(dir_.Path());
  // Taken after prepare, so the obstacles it made count as part of the state that must remain.
  const std::vector<fs::path> before = Entries(dir_.Path());

  EXPECT_FALSE(WriteFile(path, SampleEvents()));
  EXPECT_EQ(Entries(dir_.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrsFileFailureTest, testing::ValuesIn(kFailures),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "folder missing" becomes "folder_missing". The names must
                           // also stay unique within the table.
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A folder in which SQLite cannot make the side file: the write fails after the name was
// reserved, and what stood at the path decides what is left.
class ZrsFileUnwritableFolderTest : public ZrsFileTest {
 protected:
  void SetUp() override {
    folder_ = lum_test::FolderTooDeepForSqlite(dir_.Path());
    // A skip in SetUp also keeps the test body from running, so the tests below can rely on SQLite
    // refusing folder_.
    if (!lum_test::SqliteRefusesFolder(folder_)) GTEST_SKIP() << "SQLite accepts long paths here";
  }
  fs::path Path() const { return folder_ / "~Plugin.zrs"; }

  fs::path folder_;
};

TEST_F(ZrsFileUnwritableFolderTest, AReservedEmptyFileIsRemoved) {
  { std::ofstream reserve(Path()); }

  EXPECT_FALSE(WriteFile(Path(), SampleEvents()));
  EXPECT_TRUE(Entries(folder_).empty());
}

TEST_F(ZrsFileUnwritableFolderTest, AnOlderCompleteFileStaysUntouched) {
  ASSERT_TRUE(WriteFile(File(), SampleEvents()));
  // SQLite cannot create a file in the deep folder, so the older one is written at File() and then
  // moved in. The failing write below passes no events, so its result could not be mistaken for
  // the older file.
  fs::rename(File(), Path());
  const std::string before = zrs_test::ReadBytes(Path());

  EXPECT_FALSE(WriteFile(Path(), {}));
  EXPECT_EQ(Entries(folder_), std::vector<fs::path>{Path()});
  EXPECT_EQ(zrs_test::ReadBytes(Path()), before);
}

TEST_F(ZrsFileTest, ReadOnlyFolderFailsTheWrite) {
  // Permission bits do not hold back every process; on POSIX systems root ignores them.
  if (!lum_test::ReadOnlyFolderStopsWriting()) {
    GTEST_SKIP() << "a read-only folder does not stop this process from writing";
  }
  const fs::path folder = dir_.Path() / "read-only";
  fs::create_directory(folder);
  // Read and execute still allow the folder to be listed, which the check for leftovers needs,
  // while creating an entry in it is refused.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);

  EXPECT_FALSE(WriteFile(folder / "~Plugin.zrs", SampleEvents()));
  EXPECT_TRUE(Entries(folder).empty());
  // The checks above are EXPECTs, so a failure still reaches this line and the folder becomes
  // writable again.
  fs::permissions(folder, fs::perms::owner_all);
}

}  // namespace
