#include "host/zrsfile/zrs_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "host/general/string_util.h"
#include "host/zrsfile/zrs_format.h"
#include "host/zrsfile/zrs_reader.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"
#include "zrsfile/process_faults.h"
#include "zrsfile/zrs_samples.h"

namespace {

namespace fs = std::filesystem;
using lum_test::QueryRows;
using zrs_test::Entries;
using zrs_test::InChild;
using zrs_test::LiftFileSizeLimit;
using zrs_test::LimitFileSize;
using zrs_test::SampleEvents;

const KCGenTime kStart = KCGenTime::FromMicroseconds(1'700'000'000'000'000);

// Record i of an endless recording, different in every field from its neighbours.
ZRSEvent::Event Numbered(std::int64_t i) {
  const auto small = static_cast<std::int32_t>(i % 1000);
  return zrs_test::MakeEvent(i * 1000, small, -small, {small, small + 1},
                             {{small, 0.5 * static_cast<double>(i)}}, ZRS::eEventStatePoint,
                             kstringutil::FromUtf8("event " + std::to_string(i)));
}

std::vector<ZRSEvent::Event> Numbered(std::int64_t first, std::int64_t count) {
  std::vector<ZRSEvent::Event> events;
  for (std::int64_t i = first; i < first + count; ++i) events.push_back(Numbered(i));
  return events;
}

// The names of the first elements of those records.
ZRSEvent::ElementNames NumberedNames(std::int64_t first, std::int64_t count) {
  ZRSEvent::ElementNames names;
  for (std::int64_t i = first; i < first + count; ++i) {
    const auto small = static_cast<std::int32_t>(i % 1000);
    names.firstNames.try_emplace(small, kstringutil::FromUtf8("first " + std::to_string(small)));
  }
  return names;
}

std::string Utf8(const std::u16string& text) { return kstringutil::ToUtf8(text); }

struct ReadBack {
  KCGenTime start;
  KCGenTimeDiff duration;
  std::vector<ZRSEvent::Event> events;
  std::optional<ZRSEvent::ElementNames> names;
};

ReadBack Read(const fs::path& file) {
  KCZRSZrsReader reader(file.u16string());
  EXPECT_TRUE(reader.Read()) << Utf8(reader.GetError());
  ReadBack read{reader.GetStartTime(), reader.GetDuration(), reader.GetEvents(), std::nullopt};
  if (reader.HasElementNames()) read.names = reader.GetElementNames();
  return read;
}

// What the finished file is as SQLite sees it: its version, mode and tables.
void ExpectFinishedFile(const fs::path& file) {
  EXPECT_EQ(QueryRows(file, "PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(QueryRows(file, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  EXPECT_EQ(
      QueryRows(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
      (std::vector<std::string>{"elements", "event_items", "event_values", "events", "recording"}));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
  }
}

class ZrsJournalTest : public testing::Test {
 protected:
  fs::path Journal() const { return dir_.Path() / "~Plugin.zrs"; }
  fs::path Target() const { return dir_.Path() / "recovered.zrs"; }

  // Recover into Target; the error is added to the test's output when it fails.
  bool Recover(const fs::path& journal, std::uint64_t* events = nullptr) {
    std::uint64_t count = 0;
    std::u16string error;
    const bool recovered =
        KCZRSZrsJournal::Recover(journal.u16string(), Target().u16string(), &count, &error);
    if (events != nullptr) *events = count;
    error_ = Utf8(error);
    return recovered;
  }

  lum_test::TempDir dir_;
  std::string error_;
};

TEST_F(ZrsJournalTest, PassesCompleteIntoTheFinishedFile) {
  { std::ofstream reserve(Journal()); }
  const std::vector<ZRSEvent::Event> all = SampleEvents();
  KCZRSZrsJournal journal(Journal().u16string());
  ASSERT_TRUE(journal.Open()) << Utf8(journal.GetError());
  ASSERT_TRUE(journal.SetStartTime(kStart));
  // A later pass names an element again: the name it had first stays.
  ZRSEvent::ElementNames later;
  later.firstNames = {{3, u"Renamed"}, {INT32_MIN, u"Lowest"}};
  ASSERT_TRUE(journal.Append({all[0], all[1]}, zrs_test::SampleNames()));
  ASSERT_TRUE(journal.Append({}));
  ASSERT_TRUE(journal.Append({all[2], all[3]}, later));
  EXPECT_EQ(journal.GetEventCount(), 4u);
  EXPECT_EQ(QueryRows(Journal(), "PRAGMA user_version"), std::vector<std::string>{"0"});

  ASSERT_TRUE(journal.Complete(kStart, KCGenTimeDiff(90'000'000))) << Utf8(journal.GetError());
  EXPECT_FALSE(journal.IsOpen());
  EXPECT_FALSE(journal.Append(all)) << "closed by Complete";

  const ReadBack file = Read(Journal());
  EXPECT_EQ(file.start, kStart);
  EXPECT_EQ(file.duration.GetMicroseconds(), 90'000'000);
  EXPECT_EQ(file.events, all);
  ZRSEvent::ElementNames names = zrs_test::SampleNames();
  names.firstNames.emplace(INT32_MIN, u"Lowest");
  EXPECT_EQ(file.names, names);
  ExpectFinishedFile(Journal());
  EXPECT_EQ(Entries(dir_.Path()), std::vector<fs::path>{Journal()});
  // The same schema, byte for byte, as the whole-file writer's.
  const fs::path whole = dir_.Path() / "whole.zrs";
  ASSERT_TRUE(zrs_test::WriteFile(whole, {}));
  const std::string schema = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  EXPECT_EQ(QueryRows(Journal(), schema), QueryRows(whole, schema));
}

struct OpenCase {
  const char* name;
  // Makes what stands at the path below the test folder, and gives the path.
  fs::path (*prepare)(const fs::path& dir);
  bool opens;
};

const OpenCase kOpenCases[] = {
    {"new_file", [](const fs::path& dir) { return dir / "~Plugin.zrs"; }, true},
    {"reserved_empty_file",
     [](const fs::path& dir) {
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
  const std::vector<fs::path> before = Entries(dir_.Path());
  const std::string content = fs::is_regular_file(path) ? zrs_test::ReadBytes(path) : "";

  KCZRSZrsJournal journal(path.u16string());
  ASSERT_EQ(journal.Open(), GetParam().opens);
  EXPECT_EQ(journal.IsOpen(), GetParam().opens);
  if (GetParam().opens) {
    EXPECT_EQ(QueryRows(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(QueryRows(path, "SELECT start_time_us FROM journal"), std::vector<std::string>{"0"});
    return;
  }
  const std::string error = Utf8(journal.GetError());
  EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
  EXPECT_GT(error.size(), path.string().size() + 2) << "a reason follows the path";
  EXPECT_EQ(Entries(dir_.Path()), before);
  if (fs::is_regular_file(path)) {
    EXPECT_EQ(zrs_test::ReadBytes(path), content);
  }
  EXPECT_FALSE(journal.Append(SampleEvents()));
  EXPECT_FALSE(journal.Complete(kStart, KCGenTimeDiff()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrsJournalOpenTest, testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Appends passes of kPass numbered records to the journal in a child process until it is
// killed, and writes the number of each committed pass to the pipe.
constexpr std::int64_t kPass = 211;

pid_t StartAppending(const fs::path& path, int progress[2]) {
  const pid_t child = fork();
  if (child != 0) {
    close(progress[1]);
    return child;
  }
  close(progress[0]);
  KCZRSZrsJournal journal(path.u16string());
  if (!journal.Open() || !journal.SetStartTime(kStart)) _exit(1);
  for (int pass = 0; pass < 1'000'000; ++pass) {
    if (!journal.Append(Numbered(pass * kPass, kPass), NumberedNames(pass * kPass, kPass))) {
      _exit(1);
    }
    if (write(progress[1], &pass, sizeof pass) != sizeof pass) _exit(1);
  }
  _exit(1);
}

// A process killed at any moment leaves whole passes: the records are the first ones that it
// appended, never a part of a pass, and recovering does not change the journal.
TEST_F(ZrsJournalTest, RecoversWhatAKilledProcessCommitted) {
  constexpr int kPassesBeforeKill = 5;
  // Only to choose the moment of the kill, spread over a pass; nothing waits on it.
  for (const int delayUs : {0, 300, 1000, 3000, 7000, 15000}) {
    SCOPED_TRACE(delayUs);
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = StartAppending(Journal(), progress);
    ASSERT_GT(child, 0);
    int committed = -1;
    while (committed + 1 < kPassesBeforeKill) {
      ASSERT_EQ(read(progress[0], &committed, sizeof committed),
                static_cast<ssize_t>(sizeof committed));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was killed while it appended";
    const KCGenTime killed = KCGenTime::Now();
    const std::string journalBytes = zrs_test::ReadBytes(Journal());
    const std::string walBytes = zrs_test::ReadBytes(Journal().string() + "-wal");

    std::uint64_t count = 0;
    ASSERT_TRUE(Recover(Journal(), &count)) << error_;
    const ReadBack file = Read(Target());
    EXPECT_EQ(count, file.events.size());
    EXPECT_GE(file.events.size(), static_cast<std::size_t>(kPassesBeforeKill * kPass));
    EXPECT_EQ(file.events.size() % kPass, 0u) << "a pass is all or nothing";
    EXPECT_EQ(file.events, Numbered(0, static_cast<std::int64_t>(file.events.size())));
    EXPECT_EQ(file.names, NumberedNames(0, static_cast<std::int64_t>(file.events.size())))
        << "the names came with their pass";
    EXPECT_EQ(file.start, kStart);
    EXPECT_GE(file.duration.GetMicroseconds(), 0);
    EXPECT_LE(file.duration, killed - kStart) << "up to the last write";
    ExpectFinishedFile(Target());
    EXPECT_EQ(zrs_test::ReadBytes(Journal()), journalBytes);
    EXPECT_EQ(zrs_test::ReadBytes(Journal().string() + "-wal"), walBytes);
    for (const fs::path& entry : Entries(dir_.Path())) fs::remove(entry);
  }
}

// A journal left by a crash in either state that Complete passes through, and a finished
// file that was never moved: each becomes the finished file with its own times.
TEST_F(ZrsJournalTest, RecoversEachStateThatCompleteLeaves) {
  struct Case {
    const char* name;
    const char* finish;  // run on the journal by a second connection before the crash
    std::int64_t start, duration;
  };
  const Case cases[] = {
      {"journal_never_started", nullptr, 0, 0},
      {"finished_still_in_wal_mode",
       "BEGIN IMMEDIATE; DROP TABLE journal; INSERT INTO recording VALUES (42, 7); "
       "PRAGMA user_version = 1; COMMIT;",
       42, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InChild([&] {
      auto* journal = new KCZRSZrsJournal(Journal().u16string());  // never closed
      ASSERT_TRUE(journal->Open());
      ASSERT_TRUE(journal->Append(SampleEvents(), zrs_test::SampleNames()));
      if (c.finish != nullptr) lum_test::ExecuteSql(Journal(), c.finish);
    });
    ASSERT_TRUE(fs::exists(Journal().string() + "-wal")) << "the crash left the WAL";
    ASSERT_TRUE(Recover(Journal())) << error_;
    const ReadBack file = Read(Target());
    EXPECT_EQ(file.events, SampleEvents());
    EXPECT_EQ(file.names, zrs_test::SampleNames());
    EXPECT_EQ(file.start.GetMicroseconds(), c.start);
    EXPECT_EQ(file.duration.GetMicroseconds(), c.duration);
    ExpectFinishedFile(Target());
    for (const fs::path& file : Entries(dir_.Path())) fs::remove(file);
  }

  ASSERT_TRUE(zrs_test::WriteFile(Journal(), SampleEvents(), 5, 6, zrs_test::SampleNames()));
  ASSERT_TRUE(Recover(Journal())) << error_;
  EXPECT_EQ(Read(Target()).events, SampleEvents());
  EXPECT_EQ(Read(Target()).names, zrs_test::SampleNames());
}

// Written before the elements table came: recovered as it is, without names.
TEST_F(ZrsJournalTest, RecoversAJournalWithoutTheElementsTable) {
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
  const std::string walBytes = zrs_test::ReadBytes(Journal().string() + "-wal");

  std::uint64_t count = 0;
  ASSERT_TRUE(Recover(Journal(), &count)) << error_;
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Read(Target()).events, Numbered(0, 3));
  EXPECT_EQ(zrs_test::ReadBytes(Journal().string() + "-wal"), walBytes);

  ASSERT_TRUE(journal.Append(Numbered(3, 2))) << Utf8(journal.GetError());
  ASSERT_TRUE(journal.Complete(kStart, KCGenTimeDiff(1))) << Utf8(journal.GetError());
  EXPECT_EQ(Read(Journal()).events, Numbered(0, 5));
}

struct GarbageCase {
  const char* name;
  void (*make)(const fs::path& file);  // null: no file at all
};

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

  std::uint64_t events = 0xdeadbeef;
  std::u16string error;
  EXPECT_FALSE(
      KCZRSZrsJournal::Recover(Journal().u16string(), Target().u16string(), &events, &error));
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(Utf8(error).rfind(Journal().string() + ": ", 0), 0u) << Utf8(error);
  // Reading a file in WAL mode may leave its -wal and -shm, as any SQLite reader does.
  for (const fs::path& file : Entries(dir_.Path())) {
    const bool companion = file.string().rfind(Journal().string() + "-", 0) == 0;
    EXPECT_TRUE(companion || std::count(before.begin(), before.end(), file) == 1) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZrsJournalGarbageTest, testing::ValuesIn(kGarbage),
                         [](const auto& info) { return std::string(info.param.name); });

// A full disk, as a file size limit in a child process: the failed pass leaves no trace and the
// same pass goes in once there is room again.
TEST_F(ZrsJournalTest, AFailedAppendLeavesNothingAndCanBeRepeated) {
  const std::vector<ZRSEvent::Event> large = Numbered(1, 3000);
  InChild([&] {
    KCZRSZrsJournal journal(Journal().u16string());
    ASSERT_TRUE(journal.Open());
    ASSERT_TRUE(journal.Append(Numbered(0, 1)));
    LimitFileSize(dir_.Path(), 8192);

    EXPECT_FALSE(journal.Append(large, NumberedNames(1, 3000)));
    const std::string error = Utf8(journal.GetError());
    EXPECT_EQ(error.rfind(Journal().string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_EQ(journal.GetEventCount(), 1u);

    LiftFileSizeLimit();
    EXPECT_EQ(QueryRows(Journal(), "SELECT count(*) FROM elements"), std::vector<std::string>{"0"});
    ASSERT_TRUE(journal.Append(large, NumberedNames(1, 3000))) << Utf8(journal.GetError());
    ASSERT_TRUE(journal.Complete(kStart, KCGenTimeDiff(3))) << Utf8(journal.GetError());
  });
  EXPECT_EQ(Read(Journal()).events, Numbered(0, 3001));
  EXPECT_EQ(Read(Journal()).names, NumberedNames(1, 3000));
}

TEST_F(ZrsJournalTest, AFailedCompleteLeavesARecoverableJournal) {
  InChild([&] {
    KCZRSZrsJournal journal(Journal().u16string());
    ASSERT_TRUE(journal.Open());
    ASSERT_TRUE(journal.SetStartTime(kStart));
    ASSERT_TRUE(journal.Append(Numbered(0, 5)));
    LimitFileSize(dir_.Path(), 0);

    EXPECT_FALSE(journal.Complete(kStart, KCGenTimeDiff(3)));
    EXPECT_FALSE(journal.IsOpen());
    const std::string error = Utf8(journal.GetError());
    EXPECT_EQ(error.rfind(Journal().string() + ": ", 0), 0u) << error;
  });
  ASSERT_TRUE(Recover(Journal())) << error_;
  EXPECT_EQ(Read(Target()).events, Numbered(0, 5));
}

}  // namespace
