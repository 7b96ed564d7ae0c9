// The file when its writer is killed or its disk is full: a child process for each, which
// needs POSIX's fork and file size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "host/physfile/physfile.h"
#include "host/physfile/physfile_reader.h"
#include "physfile/physfile_fixture.h"

namespace {

using physfile_test::ErrorOf;
using physfile_test::Expected;
using physfile_test::ExpectSamples;
using physfile_test::kNoOffset;
using physfile_test::Missing;
using physfile_test::PhysfileTest;
using physfile_test::Value;

// Runs body in a child process and gives its exit code; body's result is the code.
int InChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(PhysfileTest, WriterKilledBeforeSavingLosesOnlyWhatItNeverFlushed) {
  const auto path = PathOf("killed.pbi");
  constexpr int kFlushed = 10000;  // more than one buffer
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto* file = new KCPhyPhysfile(path, Phy::eFileModeCreate);  // never destroyed
    file->SetSampleRate(30000.0);
    file->PrepareRawDataFilling(true, -1);
    for (int i = 0; i < kFlushed; ++i) file->AddSample(KCPhysfileSample(i * 0.25, kNoOffset));
    file->AddMissingSamples(3);
    const bool flushed = file->Flush();
    file->AddSample(KCPhysfileSample(-1.0, kNoOffset));  // still in the buffer when it dies
    _exit(flushed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_FALSE(reader.IsFinished());
  EXPECT_EQ(reader.GetSampleRate(), 30000.0);
  std::vector<Expected> expected;
  for (int i = 0; i < kFlushed; ++i) expected.push_back(Value(i * 0.25));
  expected.insert(expected.end(), 3, Missing());
  ExpectSamples(reader, expected);

  std::int64_t samples = 0;
  ASSERT_TRUE(KCPhyPhysfile::CompleteUnsaved(path, &samples, nullptr));
  EXPECT_EQ(samples, kFlushed + 3);
  ASSERT_TRUE(reader.Load(path));
  EXPECT_TRUE(reader.IsFinished());
  ExpectSamples(reader, expected);
}

// A file size limit stands in for a disk that fills up in the middle of a write: the write is
// cut short inside a sample. The file keeps its whole samples, takes no more, and saving
// finishes it for what it holds yet reports the failure.
TEST_F(PhysfileTest, DiskFullInTheMiddleKeepsTheWholeSamplesAndFailsTheSave) {
  const auto path = PathOf("limited.pbi");
  constexpr std::size_t kHeader = 64;  // no texts
  constexpr int kFit = 1000;
  const int code = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kHeader + kFit * 8 + 3, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    KCPhyPhysfile file(path, Phy::eFileModeCreate);
    file.SetSampleRate(10.0);
    file.SetStartDateTime(KCGenTime::FromMicroseconds(1000));
    if (!file.PrepareRawDataFilling(true, 256)) return 11;
    for (int i = 0; i < 2 * kFit; ++i) file.AddSample(KCPhysfileSample(i, kNoOffset));
    file.Flush();
    if (file.GetWriteError() != ErrorOf(path, "File too large")) return 12;
    if (file.GetNrOfSamplesWritten() != kFit || file.GetNrOfSamplesCreateMode() != kFit) return 13;
    file.SetEndDateTime(KCGenTime::FromMicroseconds(1000 + kFit * 100000));
    file.CloseRawDataFilling();
    return file.SaveToFile() ? 14 : 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(std::filesystem::file_size(path), kHeader + kFit * 8) << "the torn sample is cut";
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(reader.GetEndDateTime().GetMicroseconds(), 1000 + kFit * 100000);
  std::vector<Expected> expected;
  for (int i = 0; i < kFit; ++i) expected.push_back(Value(i));
  ExpectSamples(reader, expected);
}

}  // namespace
