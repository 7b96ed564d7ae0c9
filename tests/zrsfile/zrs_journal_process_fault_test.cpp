// The journal when its writer is killed or its disk is full: a child process for each, which
// needs POSIX's fork and file size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/zrsfile/zrs_journal.h"
#include "support/sqlite_test_util.h"
#include "zrsfile/process_faults.h"
#include "zrsfile/zrs_journal_fixture.h"
#include "zrsfile/zrs_samples.h"

namespace {

namespace fs = std::filesystem;
using lum_test::QueryRows;
using zrs_test::Entries;
using zrs_test::ExpectFinishedFile;
using zrs_test::InChild;
using zrs_test::kStart;
using zrs_test::LiftFileSizeLimit;
using zrs_test::LimitFileSize;
using zrs_test::Numbered;
using zrs_test::NumberedNames;
using zrs_test::Read;
using zrs_test::ReadBack;
using zrs_test::SampleEvents;
using zrs_test::Utf8;
using zrs_test::ZrsJournalTest;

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

// A journal left by a crash in either state that Complete passes through becomes the
// finished file with its own times.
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
}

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
