/*
 * Takes a journal through its life in one process: Open, SetStartTime, one Append for each pass,
 * then Complete, or Recover into a second file where Complete did not run. The results are checked
 * from outside the class, by reading the file back with KCZRSZrsReader and by SQL run on its path.
 * Two tables of cases add the paths that Open takes or refuses and the files that Recover refuses.
 * Those tests note the folder's entries and bytes before the call and compare them afterwards,
 * since a refusal must change nothing.
 */
#include "host/zrsfile/zrs_journal.h"

#include <gtest/gtest.h>

#include <optional>

#include "host/zrsfile/zrs_format.h"
#include "support/sqlite_test_util.h"
#include "zrsfile/zrs_journal_fixture.h"
#include "zrsfile/zrs_samples.h"

namespace {

namespace fs = std::filesystem;
using lum_test::QueryRows;
using zrs_test::Entries;
using zrs_test::ExpectFinishedFile;
using zrs_test::kStart;
using zrs_test::Numbered;
using zrs_test::NumberedNames;
using zrs_test::Read;
using zrs_test::ReadBack;
using zrs_test::SampleEvents;
using zrs_test::Utf8;
using zrs_test::ZrsJournalTest;

// An empty file already stands at the path, so Open has to take over a reserved name. Complete
// then turns the journal itself into the finished file, under the same path.
TEST_F(ZrsJournalTest, PassesCompleteIntoTheFinishedFile) {
  { std::ofstream reserve(Journal()); }
  const std::vector<ZRSEvent::Event> all = SampleEvents();
  KCZRSZrsJournal journal(Journal().u16string());
  ASSERT_TRUE(journal.Open()) << Utf8(journal.GetError());
  ASSERT_TRUE(journal.SetStartTime(kStart));
  // A later pass names an element again: the name it had first stays.
  ZRSEvent::ElementNames later;
  // SampleNames has a first name for element 3 already, so only INT32_MIN, the lowest id 32 bits
  // can hold, is new.
  later.firstNames = {{3, u"Renamed"}, {INT32_MIN, u"Lowest"}};
  ASSERT_TRUE(journal.Append({all[0], all[1]}, zrs_test::SampleNames()));
  // A pass without records succeeds and uses up no record number: the count below is 2 + 0 + 2 =
  // 4.
  ASSERT_TRUE(journal.Append({}));
  ASSERT_TRUE(journal.Append({all[2], all[3]}, later));
  EXPECT_EQ(journal.GetEventCount(), 4u);
  // The version stays 0 until Complete sets it to 1, which is how a journal differs from a
  // finished file with the same tables.
  EXPECT_EQ(QueryRows(Journal(), "PRAGMA user_version"), std::vector<std::string>{"0"});

  ASSERT_TRUE(journal.Complete(kStart, KCGenTimeDiff(90'000'000))) << Utf8(journal.GetError());
  EXPECT_FALSE(journal.IsOpen());
  EXPECT_FALSE(journal.Append(all)) << "closed by Complete";

  const ReadBack file = Read(Journal());
  EXPECT_EQ(file.start, kStart);
  EXPECT_EQ(file.duration.GetMicroseconds(), 90'000'000);
  EXPECT_EQ(file.events, all);
  ZRSEvent::ElementNames names = zrs_test::SampleNames();
  // Only the new id joins the expected names. Had the later pass replaced element 3, "Renamed"
  // would make the comparison fail.
  names.firstNames.emplace(INT32_MIN, u"Lowest");
  EXPECT_EQ(file.names, names);
  ExpectFinishedFile(Journal());
  // Has to come before whole.zrs is written below, which would be a second entry.
  EXPECT_EQ(Entries(dir_.Path()), std::vector<fs::path>{Journal()});
  // The same schema, byte for byte, as the whole-file writer's.
  const fs::path whole = dir_.Path() / "whole.zrs";
  ASSERT_TRUE(zrs_test::WriteFile(whole, {}));
  // Sorted by name, so that the order in which the two writers create their tables does not count.
  const std::string schema = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  EXPECT_EQ(QueryRows(Journal(), schema), QueryRows(whole, schema));
}

// One path to open. The lambdas in the table capture nothing, which lets them convert to the plain
// function pointer.
struct OpenCase {
  const char* name;
  // Makes what stands at the path below the test folder, and gives the path.
  fs::path (*prepare)(const fs::path& dir);
  // Also chooses which half of the test runs: the checks of a new journal or those of a refusal.
  bool opens;
};

// Both paths that open hold no bytes yet. The refused ones hold someone's content, lack their
// parent folder or are a folder themselves.
const OpenCase kOpenCases[] = {
    {"new_file", [](const fs::path& dir) { return dir / "~Plugin.zrs"; }, true},
    {"reserved_empty_file",
     [](const fs::path& dir) {
       // The unnamed stream is destroyed at the end of the statement, so the empty file exists and
       // is closed before the path is returned.
       std::ofstream(dir / "~Plugin.zrs");
       return dir / "~Plugin.zrs";
     },
     true},
    {"file_with_content",
     [](const fs::path& dir) {
       std::ofstream(dir / "~Plugin.zrs") << "the host's own";
       return dir / "~Plugin.zrs";
     },
     false},
    {"folder_missing", [](const fs::path& dir) { return dir / "missing" / "~Plugin.zrs"; }, false},
    {"path_is_a_folder",
     [](const fs::path& dir) {
       fs::create_directory(dir / "~Plugin.zrs");
       return dir / "~Plugin.zrs";
     },
     false},
};

class ZrsJournalOpenTest : public ZrsJournalTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(ZrsJournalOpenTest, MakesAJournalOnlyWhereNothingIsLost) {
  const fs::path path = GetParam().prepare(dir_.Path());
  // Taken after prepare and before Open, so that a difference later can only come from the
  // journal.
  const std::vector<fs::path> before = Entries(dir_.Path());
  // Stays empty for a folder or a missing file; the comparison below is skipped for these as well.
  const std::string content = fs::is_regular_file(path) ? zrs_test::ReadBytes(path) : "";

  KCZRSZrsJournal journal(path.u16string());
  ASSERT_EQ(journal.Open(), GetParam().opens);
  EXPECT_EQ(journal.IsOpen(), GetParam().opens);
  if (GetParam().opens) {
    EXPECT_EQ(QueryRows(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // Open puts in the single journal row itself, with start time 0 until SetStartTime gives the
    // real one.
    EXPECT_EQ(QueryRows(path, "SELECT start_time_us FROM journal"), std::vector<std::string>{"0"});
    return;
  }
  const std::string error = Utf8(journal.GetError());
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the error begins with the path.
  EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
  EXPECT_GT(error.size(), path.string().size() + 2) << "a reason follows the path";
  // For the missing folder this also shows that Open did not create it on the way.
  EXPECT_EQ(Entries(dir_.Path()), before);
  if (fs::is_regular_file(path)) {
    EXPECT_EQ(zrs_test::ReadBytes(path), content);
  }
  // After a refused Open the other calls fail too, instead of working on a journal that is not
  // there.
  EXPECT_FALSE(journal.Append(SampleEvents()));
  EXPECT_FALSE(journal.Complete(kStart, KCGenTimeDiff()));
}

// The case's name becomes the last part of the test's name, so it must be unique in its table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ZrsJournalOpenTest, testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A finished file that was never moved into its place is taken as it is.
TEST_F(ZrsJournalTest, RecoversAFinishedFileThatWasNeverMoved) {
  ASSERT_TRUE(zrs_test::WriteFile(Journal(), SampleEvents(), 5, 6, zrs_test::SampleNames()));
  ASSERT_TRUE(Recover(Journal())) << error_;
  EXPECT_EQ(Read(Target()).events, SampleEvents());
  EXPECT_EQ(Read(Target()).names, zrs_test::SampleNames());
}

// Written before the elements table came: recovered as it is, without names.
TEST_F(ZrsJournalTest, RecoversAJournalWithoutTheElementsTable) {
  // The journal row holds the start and the last write, 1000 and 3000, from which Recover derives
  // the duration: 3000 - 1000 = 2000 microseconds.
  lum_test::ExecuteSql(Journal(), std::string(zrsfile::kSchemaSql) + zrsfile::kJournalTableSql +
                                      "INSERT INTO journal VALUES (1000, 3000);"
                                      "INSERT INTO events VALUES (0, 10, 1, 2, 1, 'eins', 0);");
  ASSERT_TRUE(Recover(Journal())) << error_;
  const ReadBack file = Read(Target());
  EXPECT_EQ(file.events.size(), 1u);
  EXPECT_EQ(file.duration.GetMicroseconds(), 2000);
  EXPECT_EQ(file.names, std::nullopt);
}

// The thread that holds the journal may hang in a plug-in: recovering must neither wait for it
// nor disturb it.
TEST_F(ZrsJournalTest, RecoversWhileTheJournalIsStillOpen) {
  KCZRSZrsJournal journal(Journal().u16string());
  ASSERT_TRUE(journal.Open());
  ASSERT_TRUE(journal.SetStartTime(kStart));
  ASSERT_TRUE(journal.Append(Numbered(0, 3)));
  // The passes may still be in the WAL alone. Equal bytes after recovering show that Recover
  // neither wrote to it nor moved its content into the main file.
  const std::string walBytes = zrs_test::ReadBytes(Journal().string() + "-wal");

  std::uint64_t count = 0;
  ASSERT_TRUE(Recover(Journal(), &count)) << error_;
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Read(Target()).events, Numbered(0, 3));
  EXPECT_EQ(zrs_test::ReadBytes(Journal().string() + "-wal"), walBytes);

  // The writer goes on with record 3 and can still complete, so recovering left no lock behind.
  ASSERT_TRUE(journal.Append(Numbered(3, 2))) << Utf8(journal.GetError());
  ASSERT_TRUE(journal.Complete(kStart, KCGenTimeDiff(1))) << Utf8(journal.GetError());
  EXPECT_EQ(Read(Journal()).events, Numbered(0, 5));
}

// A live view reads the journal pass by pass while it grows; the writer still finishes it.
TEST_F(ZrsJournalTest, IsReadWhileItGrowsFromAnyRecordOn) {
  KCZRSZrsJournal journal(Journal().u16string());
  ASSERT_TRUE(journal.Open());
  // Opens a new reader for each call, so each result shows what is committed at that moment. The
  // callback returns true to be given the next record.
  const auto readFrom = [this](std::int64_t seq) {
    KCZRSZrsReader reader(Journal().u16string());
    EXPECT_TRUE(reader.OpenJournal()) << Utf8(reader.GetError());
    std::vector<ZRSEvent::Event> events;
    EXPECT_TRUE(reader.ReadEventsFrom(seq, [&events](const ZRSEvent::Event& event) {
      events.push_back(event);
      return true;
    })) << Utf8(reader.GetError());
    return std::pair(reader.GetStartTime(), events);
  };
  // A journal without a pass reads as empty, not as an error.
  EXPECT_EQ(readFrom(0).second, std::vector<ZRSEvent::Event>{});
  ASSERT_TRUE(journal.SetStartTime(kStart));
  ASSERT_TRUE(journal.Append(Numbered(0, 3), NumberedNames(0, 3)));
  EXPECT_EQ(readFrom(0), std::pair(kStart, Numbered(0, 3)));
  ASSERT_TRUE(journal.Append(Numbered(3, 2)));
  // Records are numbered from 0 across passes: the first pass holds 0 to 2, so reading from 3
  // gives exactly the second.
  EXPECT_EQ(readFrom(3).second, Numbered(3, 2));
  {
    // The block ends this reader before Complete, which has to bring the file out of WAL mode;
    // SQLite can do that only while no other connection uses the database.
    KCZRSZrsReader reader(Journal().u16string());
    ASSERT_TRUE(reader.OpenJournal());
    EXPECT_EQ(reader.GetElementNames(), NumberedNames(0, 3));
  }
  ASSERT_TRUE(journal.Complete(kStart, KCGenTimeDiff(1))) << Utf8(journal.GetError());
  ExpectFinishedFile(Journal());
  KCZRSZrsReader finished(Journal().u16string());
  EXPECT_FALSE(finished.OpenJournal()) << "a finished file is no journal";
}

// A wall clock set back during the recording leaves a last write before the start.
TEST_F(ZrsJournalTest, ARecoveredDurationIsNeverNegative) {
  KCZRSZrsJournal journal(Journal().u16string());
  ASSERT_TRUE(journal.Open());
  // The start lies an hour ahead of the last write, so the plain difference would be about -3600
  // seconds; Recover gives 0 instead. No pass was appended, so a journal without records is
  // recovered too.
  ASSERT_TRUE(journal.SetStartTime(KCGenTime::Now() + KCGenTimeDiff(3600 * 1'000'000LL)));
  ASSERT_TRUE(Recover(Journal())) << error_;
  EXPECT_EQ(Read(Target()).duration.GetMicroseconds(), 0);
}

// A pass that fails after some of its records went in (a record another writer took the
// place of) leaves none of them, and holds no lock: the journal takes the pass again later.
TEST_F(ZrsJournalTest, APassThatFailsHalfwayLeavesNothing) {
  KCZRSZrsJournal journal(Journal().u16string());
  ASSERT_TRUE(journal.Open());
  ASSERT_TRUE(journal.Append(Numbered(0, 1)));
  // Takes number 2. The next pass needs 1 and 2, so its first record goes in and its second meets
  // the taken key.
  lum_test::ExecuteSql(Journal(), "INSERT INTO events VALUES (2, 10, 1, 2, 1, 'other', 0);");
  EXPECT_FALSE(journal.Append(Numbered(1, 2)));
  // This second connection can only write if the failed pass gave up its lock.
  lum_test::ExecuteSql(Journal(), "DELETE FROM events WHERE comment = 'other';");
  // Number 1 must be free again as well, or the repeated pass would now fail on its own leftover.
  ASSERT_TRUE(journal.Append(Numbered(1, 2))) << Utf8(journal.GetError());
  ASSERT_TRUE(journal.Complete(kStart, KCGenTimeDiff(3))) << Utf8(journal.GetError());
  EXPECT_EQ(Read(Journal()).events, Numbered(0, 3));
}

// One file that Recover must refuse.
struct GarbageCase {
  const char* name;
  void (*make)(const fs::path& file);  // null: no file at all
  // Recover into the journal's own path instead of Target; rows that leave it out get false.
  bool targetIsJournal = false;
};

// The rows go from no database at all, over foreign ones, to finished files and journals with a
// single thing wrong. In target_is_the_journal the journal itself is good and only the target is
// at fault. In journal_with_two_rows Open has already made the one allowed row, so the insert adds
// the second.
const GarbageCase kGarbage[] = {
    {"missing", nullptr},
    {"empty_file", [](const fs::path& file) { std::ofstream{file}; }},
    {"text", [](const fs::path& file) { std::ofstream(file) << std::string(4096, 'x'); }},
    {"other_database",
     [](const fs::path& file) { lum_test::ExecuteSql(file, "CREATE TABLE t (a);"); }},
    {"foreign_user_version",
     [](const fs::path& file) {
       zrs_test::WriteFile(file, SampleEvents());
       lum_test::ExecuteSql(file, "PRAGMA user_version = 7;");
     }},
    {"finished_file_with_an_extra_table",
     [](const fs::path& file) {
       zrs_test::WriteFile(file, SampleEvents());
       lum_test::ExecuteSql(file, "CREATE TABLE extra (a);");
     }},
    {"finished_file_with_a_trigger",
     [](const fs::path& file) {
       zrs_test::WriteFile(file, SampleEvents());
       lum_test::ExecuteSql(file,
                            "CREATE TRIGGER t AFTER INSERT ON events BEGIN DELETE FROM events; "
                            "END;");
     }},
    {"finished_file_without_its_recording_row",
     [](const fs::path& file) {
       zrs_test::WriteFile(file, SampleEvents());
       lum_test::ExecuteSql(file, "DELETE FROM recording;");
     }},
    {"target_is_the_journal",
     [](const fs::path& file) {
       KCZRSZrsJournal journal(file.u16string());
       journal.Open();
       journal.Append(SampleEvents());
     },
     true},
    {"journal_with_two_rows",
     [](const fs::path& file) {
       KCZRSZrsJournal journal(file.u16string());
       journal.Open();
       lum_test::ExecuteSql(file, "INSERT INTO journal VALUES (1, 2);");
     }},
};

class ZrsJournalGarbageTest : public ZrsJournalTest,
                              public testing::WithParamInterface<GarbageCase> {};

TEST_P(ZrsJournalGarbageTest, RecoverRefusesItAndMakesNothing) {
  if (GetParam().make != nullptr) GetParam().make(Journal());
  const std::vector<fs::path> before = Entries(dir_.Path());
  const std::string content = fs::exists(Journal()) ? zrs_test::ReadBytes(Journal()) : "";
  const fs::path target = GetParam().targetIsJournal ? Journal() : Target();

  // Anything but 0, so that the 0 expected below proves that Recover set it.
  std::uint64_t events = 0xdeadbeef;
  std::u16string error;
  // Called directly, since the fixture's Recover starts its count at 0 and has a fixed target.
  EXPECT_FALSE(
      KCZRSZrsJournal::Recover(Journal().u16string(), target.u16string(), &events, &error));
  if (fs::exists(Journal())) {
    EXPECT_EQ(zrs_test::ReadBytes(Journal()), content);
  }
  EXPECT_EQ(events, 0u);
  // The error names the journal even where the target is what is wrong.
  EXPECT_EQ(Utf8(error).rfind(Journal().string() + ": ", 0), 0u) << Utf8(error);
  // Reading a file in WAL mode may leave its -wal and -shm, as any SQLite reader does.
  for (const fs::path& file : Entries(dir_.Path())) {
    const bool companion = file.string().rfind(Journal().string() + "-", 0) == 0;
    // Whatever is not a side file of the journal must have been there before, so a half-made
    // target left behind fails here.
    EXPECT_TRUE(companion || std::count(before.begin(), before.end(), file) == 1) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrsJournalGarbageTest, testing::ValuesIn(kGarbage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
