#include "data/data_generator_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/physfile/physfile.h"
#include "host/physfile/physfile_reader.h"
#include "registry/plugin_utils.h"
#include "support/fake_wrappers.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"

namespace {

namespace fs = std::filesystem;
using Thread = KACPlgExternalDataGeneratorThread;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// Microseconds, the unit of the sample times and of KCGenTimeDiff in these tests.
constexpr std::int64_t kSecond = 1000000;
// A month ago: the sample times of these tests, days at most, lie within the time run.
const KCGenTime kRecordingStart = KCGenTime::Now() + KCGenTimeDiff(-30 * 86400 * kSecond);

// Reaches the protected parts; ticks come only when a test posts them, so every tick is
// deterministic.
class ProbedThread : public Thread {
 public:
  using Thread::AddData;
  using Thread::CreatePhysfiles;
  using Thread::eStateAcquiring;
  using Thread::eStateIdle;
  using Thread::eStatePrepared;
  using Thread::eStateStopped;
  using Thread::GetAcquisitionState;
  using Thread::Reset;
  using Thread::SetPollInterval;
  using Thread::Thread;

  // Posts and returns without waiting for the worker. A test that looks at the effect has to wait
  // first, by polls.WaitForPolls, WaitUntil or PostStop, which ends the worker after the ticks
  // queued before it.
  void Tick(int times = 1) {
    for (int i = 0; i < times; ++i) PostNotification(eNotificationTimeout);
  }
};

// The condition is tested before the deadline, so one that already holds returns true at once,
// whatever the timeout. It runs on the calling thread while the worker may be active, so it may
// read only what both threads can share.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The default rate of 1 Hz makes the sample interval one second, so a time of k * kSecond belongs
// at position k of the file. The last two texts stay empty.
Plg::KACPlgChannelInfo Channel(std::int32_t id, double rate = 1.0, std::u16string text = u"") {
  return {id, rate, text, u"", u""};
}

// The calls the plug-in received, blank-separated; the worker's fetches are left out where
// their number depends on timing.
std::string Joined(const std::vector<std::string>& calls, bool withFetches = true) {
  std::string joined;
  for (const std::string& call : calls) {
    if (!withFetches && call == "GetData") continue;
    joined += (joined.empty() ? "" : " ") + call;
  }
  return joined;
}

// Compares the whole call text, argument included: "Notify(7)" does not count "Notify(8)".
int Count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// A file's samples as text: each value, and each run of value-less samples as M<length>.
std::string Describe(const KCPhyPhysfileReader& reader) {
  // The stream's default number format writes 10.0 as 10 and 2.5 as 2.5, the form the expected
  // texts use.
  std::ostringstream text;
  std::int64_t missing = 0;
  // Runs before each value and once more after the loop, so that a run at the very end is not
  // lost. Value 10, two samples without a value and value 11 give "10 M2 11".
  const auto flushMissing = [&] {
    if (missing > 0) text << "M" << missing << " ";
    missing = 0;
  };
  for (const KCPhysfileSample& sample : reader.GetSamples()) {
    if (!sample.HasValue()) {
      ++missing;
      continue;
    }
    flushMissing();
    text << sample.GetValue() << " ";
  }
  flushMissing();
  std::string described = text.str();
  // Each entry ends in a blank, so the last one goes. A file without samples gives the empty text,
  // on which pop_back would be undefined.
  if (!described.empty()) described.pop_back();
  return described;
}

// What the worker noted of each channel (numbered from 1) that it noted anything of: its gaps
// as M<duration>@<start>, its drops as <reason> <count>@<first>-<last>, in milliseconds.
std::map<std::int32_t, std::string> DescribeFigures(
    const KACPlgExternalDataGeneratorThread& thread) {
  constexpr const char* kReasons[] = {"ahead", "gap", "rate"};
  std::vector<KACPlgFileFigures> all;
  thread.GetChannelFigures(&all);
  std::map<std::int32_t, std::string> described;
  for (std::size_t channel = 0; channel < all.size(); ++channel) {
    const KACPlgChannelFigures& figures = *all[channel].figures;
    std::ostringstream text;
    for (const auto& [startUs, durationUs] : figures.GapsSoFar().first) {
      text << "M" << durationUs / 1000 << "@" << startUs / 1000 << " ";
    }
    for (std::size_t reason = 0; reason < KACPlgChannelFigures::eDropReasons; ++reason) {
      const auto drops = figures.DropsOf(static_cast<KACPlgChannelFigures::DropReason>(reason));
      if (drops.samples == 0) continue;
      text << kReasons[reason] << " " << drops.samples << "@" << drops.firstUs / 1000 << "-"
           << drops.lastUs / 1000 << " ";
    }
    std::string line = text.str();
    if (!line.empty()) line.pop_back();
    if (!line.empty()) described[static_cast<std::int32_t>(channel + 1)] = line;
  }
  return described;
}

// Accumulates with +=, so Text must be a string class; the overloads below convert literals first.
// Zero or fewer times gives an empty text.
template <typename Text>
Text Repeated(const Text& text, int times) {
  Text repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}
// For a literal both this overload and the template match exactly, and the non-template one wins.
// The inner call passes a std::u16string, which does not convert to a pointer, so it reaches the
// template and does not recurse.
std::u16string Repeated(const char16_t* text, int times) {
  return Repeated(std::u16string(text), times);
}
std::string Repeated(const char* text, int times) { return Repeated(std::string(text), times); }

// Holds one fake plug-in, its folders and the thread under test. The plug-in starts with channel 1
// at 1 Hz; a test that needs other channels sets them before PreStart or CreatePhysfiles, which
// ask for them.
class DataThreadTest : public ::testing::Test {
 protected:
  DataThreadTest() { plugin.SetChannels({Channel(1)}); }

  // The worker wakes only for posted ticks.
  ProbedThread& MakeThread(const std::u16string& name = u"Pulse") {
    // The new thread is constructed before the assignment destroys a previous one, so a test that
    // makes several resets the pointer in between if the two must not overlap.
    thread = std::make_unique<ProbedThread>(fake::Wrap(&plugin), clsid, name, DataFolder(),
                                            pluginBase.Path().u16string(), nullptr);
    // An hour, far longer than a test runs, so the worker's own time-out does not add a fetch that
    // the tests would count.
    thread->SetPollInterval(3600 * 1000);
    return *thread;
  }
  std::u16string DataFolder() const { return data.Path().u16string(); }

  // GetPhysFiles appends to the list it is given, hence the fresh one. The result holds shares of
  // the files in channel order, and the thread keeps its own until PostStop.
  std::vector<std::shared_ptr<KCPhyPhysfile>> Files() const {
    std::vector<std::shared_ptr<KCPhyPhysfile>> files;
    thread->GetPhysFiles(&files);
    return files;
  }

  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
  // must return one. After a failed load the caller gets the reader all the same and its own
  // checks go on.
  static KCPhyPhysfileReader Read(const KCPhyPhysfile& file) {
    KCPhyPhysfileReader reader;
    EXPECT_TRUE(reader.Load(file.GetPath())) << file.GetPath();
    return reader;
  }

  // The tests use the number of these entries to tell how often the worker went to the plug-in.
  std::vector<std::string> Fetches() const {
    std::vector<std::string> fetches;
    for (const std::string& call : plugin.Calls()) {
      if (call == "GetData") fetches.push_back(call);
    }
    return fetches;
  }

  lum_test::TempRegistry registry;
  lum_test::TempDir data;
  lum_test::TempDir pluginBase;
  fake::FakeDataGenerator plugin;
  const KCGenGUID clsid{KCGenGUID::eCreateModeNew};
  // Declared last and so destroyed first: the destructor ends the worker while the plug-in, whose
  // address the wrapper was given, and the folders still exist.
  std::unique_ptr<ProbedThread> thread;
};

TEST_F(DataThreadTest, ConstructionLoadsTheSettingsAndNothingElse) {
  ProbedThread& t = MakeThread();
  EXPECT_EQ(Joined(plugin.Calls()), "LoadSettings");
  EXPECT_EQ(plugin.LastFolder(), KACPlgUtils::MakePluginPath(pluginBase.Path().u16string(), clsid));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(t.IsTransferComplete());
  EXPECT_EQ(t.GetAcquisitionState(), ProbedThread::eStateIdle);
  EXPECT_EQ(t.GetPluginName(), u"Pulse");
  EXPECT_TRUE(t.GetpluginClsid() == clsid);
  EXPECT_TRUE(Files().empty());
}

// One recording step by step, with the plug-in failing one method during one step: the
// results, and every call the plug-in receives, in order.
TEST_F(DataThreadTest, LifecycleStepsTellThePluginAndPassOnItsFailures) {
  // The rows with a failure show which calls belong together: New is SetMode(1) and Notify(0),
  // PreStart is Notify(1) and GetChannels, Start is Notify(2), Start and GetChannels, Stop is
  // Notify(-1) and Stop, and PostStop sends Notify(7).
  const std::string all =
      "LoadSettings SetMode(1) Notify(0) Notify(1) GetChannels Notify(2) Start GetChannels "
      "Notify(3) Notify(6) Notify(-1) Stop Notify(7) Notify(8) Notify(9)";
  // A row with a failure has one false result, that of the failing step. The steps after it run
  // and succeed, so a failure is reported once and does not block the rest of the recording.
  const struct {
    const char* failing;  // method that fails during the step; nothing for ""
    const char* step;
    std::vector<bool> results;  // New, PreStart, Start, ..., Close
    std::string calls;
  } cases[] = {
      {"", "", {1, 1, 1, 1, 1, 1, 1, 1, 1}, all},
      {"SetMode",
       "New",
       {0, 1, 1, 1, 1, 1, 1, 1, 1},
       "LoadSettings SetMode(1) Notify(1) GetChannels Notify(2) Start GetChannels Notify(3) "
       "Notify(6) Notify(-1) Stop Notify(7) Notify(8) Notify(9)"},
      // No files and no worker, so PostStop has nothing to end and sends nothing.
      {"Notify",
       "PreStart",
       {1, 0, 1, 1, 1, 1, 1, 1, 1},
       "LoadSettings SetMode(1) Notify(0) Notify(1) Notify(2) Start GetChannels Notify(3) "
       "Notify(6) Notify(-1) Stop Notify(8) Notify(9)"},
      // Not started, yet the files are prepared.
      {"Notify",
       "Start",
       {1, 1, 0, 1, 1, 1, 1, 1, 1},
       "LoadSettings SetMode(1) Notify(0) Notify(1) GetChannels Notify(2) GetChannels "
       "Notify(3) Notify(6) Notify(-1) Stop Notify(7) Notify(8) Notify(9)"},
      {"Start", "Start", {1, 1, 0, 1, 1, 1, 1, 1, 1}, all},
      // Stopped all the same.
      {"Notify", "Stop", {1, 1, 1, 1, 1, 0, 1, 1, 1}, all},
      {"Stop", "Stop", {1, 1, 1, 1, 1, 0, 1, 1, 1}, all},
      {"Notify", "PostStop", {1, 1, 1, 1, 1, 1, 0, 1, 1}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " failing in " + c.step);
    // Hides the fixture's plug-in, so that the call log of each case starts empty. It is declared
    // before the thread and therefore outlives it.
    fake::FakeDataGenerator plugin;
    plugin.SetChannels({Channel(1)});
    ProbedThread t(fake::Wrap(&plugin), clsid, u"Pulse", DataFolder(),
                   pluginBase.Path().u16string(), nullptr);
    t.SetPollInterval(3600 * 1000);
    const std::vector<std::pair<std::string, std::function<bool()>>> steps = {
        {"New", [&] { return t.New(); }},
        {"PreStart", [&] { return t.PreStart(); }},
        {"Start", [&] { return t.Start(kRecordingStart); }},
        {"PostStart", [&] { return t.PostStart(); }},
        {"PreStop", [&] { return t.PreStop(); }},
        {"Stop", [&] { return t.Stop(kRecordingStart + KCGenTimeDiff(kSecond)); }},
        {"PostStop", [&] { return t.PostStop(); }},
        {"PreClose", [&] { return t.PreClose(); }},
        {"Close", [&] { return t.Close(); }},
    };
    std::vector<bool> results;
    for (const auto& [name, step] : steps) {
      // The failure is switched on for this one step and off right after it, since the
      // neighbouring steps use the same Notify.
      if (name == c.step) plugin.Fail(c.failing);
      results.push_back(step());
      if (name == c.step) plugin.Succeed(c.failing);
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(Joined(plugin.Calls(), false), c.calls);
  }
}

TEST_F(DataThreadTest, FailedPreStartLeavesNoFilesAndNoWorker) {
  ProbedThread& t = MakeThread();
  // Notify(1) comes before GetChannels in PreStart, so a refusal ends the step before the channels
  // are known and before a file name is reserved on disk.
  plugin.Fail("Notify");
  EXPECT_FALSE(t.PreStart());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(t.GetAcquisitionState(), ProbedThread::eStateIdle);
  EXPECT_TRUE(fs::is_empty(data.Path()));
}

TEST_F(DataThreadTest, StepsMoveTheStateWhateverThePluginAnswers) {
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(t.GetAcquisitionState(), ProbedThread::eStatePrepared);
  // The refused Notify(2) makes Start return false and skips the plug-in's own Start, but the
  // state, the files' start time and the fetching go on as after a success. Stop and PostStop are
  // then still needed to end the worker.
  plugin.Fail("Notify");
  EXPECT_FALSE(t.Start(kRecordingStart));
  EXPECT_EQ(t.GetAcquisitionState(), ProbedThread::eStateAcquiring);
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(Files()[0]->GetStartDateTime(), kRecordingStart) << "prepared all the same";
  plugin.Succeed("Notify");
  t.Tick();
  ASSERT_TRUE(plugin.polls.WaitForPolls(1)) << "the worker fetches after a refused start";
  plugin.Fail("Notify");
  EXPECT_FALSE(t.Stop(kRecordingStart));
  EXPECT_EQ(t.GetAcquisitionState(), ProbedThread::eStateStopped);
  plugin.Succeed("Notify");
  EXPECT_TRUE(t.PostStop());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.GetAcquisitionState(), ProbedThread::eStateIdle);
}

TEST_F(DataThreadTest, PostStopLetsGoOfTheFilesAndKeepsTheFlags) {
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  ASSERT_TRUE(t.Start(kRecordingStart));
  plugin.complete = true;
  t.Tick();
  // The flag is taken over from the worker's fetch, some time after Tick has returned. Stopping
  // without this wait could end the recording before the flag is set.
  ASSERT_TRUE(WaitUntil([&] { return t.IsTransferComplete(); }));
  std::vector<std::shared_ptr<KCPhyPhysfile>> kept;
  t.GetPhysFiles(&kept);
  ASSERT_TRUE(t.Stop(kRecordingStart));
  ASSERT_TRUE(t.PostStop());
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(t.IsTransferComplete());
  ASSERT_EQ(kept.size(), 1u);
  // A count of one shows that PostStop dropped the thread's own share; a share kept somewhere
  // inside would make it two.
  EXPECT_EQ(kept[0].use_count(), 1) << "the caller's share keeps the file";
}

// Ticks in these states must not reach the plug-in; the end request queued behind them shows
// that they were all handled.
TEST_F(DataThreadTest, TicksBeforeStartDoNothing) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "idle" : "prepared");
    ProbedThread& t = MakeThread();
    ASSERT_TRUE(t.PreStart());
    if (reset) t.Reset();
    t.Tick(3);
    ASSERT_TRUE(t.PostStop());
    EXPECT_EQ(Fetches().size(), 0u);
    // Destroys this round's thread before the next MakeThread, which would otherwise construct the
    // second one while the first still exists.
    thread.reset();
  }
}

TEST_F(DataThreadTest, AfterStopTheWorkerFetchesUntilCompleteThenSavesOnce) {
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  ASSERT_TRUE(t.Start(kRecordingStart));
  ASSERT_TRUE(t.Stop(kRecordingStart + KCGenTimeDiff(kSecond)));
  plugin.Queue({{0, 1, 10.0}});
  t.Tick();
  // Keeps the two fetches apart. Were complete set before the first tick is handled, the first
  // fetch could already report the end, and the second one expected below would not take place.
  ASSERT_TRUE(plugin.polls.WaitForPolls(1));
  plugin.Queue({{kSecond, 1, 11.0}});
  plugin.complete = true;
  t.Tick(3);  // fetch and save, then nothing
  ASSERT_TRUE(t.PostStop());
  // Four ticks were posted: the first fetches, the second fetches and saves, and the last two find
  // the files saved and do not go to the plug-in.
  EXPECT_EQ(Fetches().size(), 2u);
  EXPECT_TRUE(t.IsTransferComplete());
  fs::path saved = data.Path() / "Pulse c1.pbi";
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(saved));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(Describe(reader), "10 11");
}

TEST_F(DataThreadTest, TransferCompleteBeforeStopSavesAtTheNextTickWithoutFetching) {
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  ASSERT_TRUE(t.Start(kRecordingStart));
  plugin.complete = true;
  plugin.Queue({{0, 1, 5.0}});
  t.Tick();
  ASSERT_TRUE(WaitUntil([&] { return t.IsTransferComplete(); }));
  ASSERT_TRUE(t.Stop(kRecordingStart));
  // The flag is already known from the fetch before Stop, so the first of these ticks saves
  // without asking the plug-in again and the second does nothing. That leaves one fetch in total.
  t.Tick(2);
  ASSERT_TRUE(t.PostStop());
  EXPECT_EQ(Fetches().size(), 1u);
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(data.Path() / "Pulse c1.pbi"));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(Describe(reader), "5");
}

// The worker's save and the controller's finishing thread meet; each file is closed and
// saved by one of them, and nothing races (ThreadSanitizer).
TEST_F(DataThreadTest, SaveDataFilesFromTwoThreadsAtOnceSavesEveryFileOnce) {
  plugin.SetChannels({Channel(1), Channel(2), Channel(3)});
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  ASSERT_TRUE(t.Start(kRecordingStart));
  plugin.Queue({{0, 1, 1.0}, {0, 2, 2.0}, {0, 3, 3.0}});
  t.Tick();
  // The second fetch begins only once the first one's samples are stored.
  t.Tick();
  ASSERT_TRUE(plugin.polls.WaitForPolls(2));
  ASSERT_TRUE(t.Stop(kRecordingStart));
  plugin.complete = true;
  t.Tick();  // the worker fetches, then saves
  std::thread finisher([&] { t.SaveDataFiles(); });
  // Up to three callers meet here: this thread, finisher and the worker on its tick. The join has
  // to come before PostStop, which lets go of the files being saved.
  t.SaveDataFiles();
  finisher.join();
  t.Tick();
  ASSERT_TRUE(t.PostStop());
  for (int channel = 1; channel <= 3; ++channel) {
    KCPhyPhysfileReader reader;
    ASSERT_TRUE(reader.Load(data.Path() / ("Pulse c" + std::to_string(channel) + ".pbi")));
    EXPECT_TRUE(reader.IsFinished());
    EXPECT_EQ(Describe(reader), std::to_string(channel));
  }
  // Two fetches came before Stop and the third belongs to the tick after it. If one of the direct
  // calls saves first, that tick finds nothing left to do and the number stays at two, so this is
  // a bound and not an equality.
  EXPECT_LE(Fetches().size(), 3u) << "no fetch once saved";
}

// A host gives up a plug-in whose call never returned while its worker still fetches: the files
// are finished then, and what the worker fetches later lands in none of them.
TEST_F(DataThreadTest, GivenUpFilesAreSavedAndTakeNothingMore) {
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  ASSERT_TRUE(t.Start(kRecordingStart));
  // The worker's fetches, made here so that each has stored what it took before the next step
  // (a poll counted is not yet a poll stored).
  plugin.Queue({{0, 1, 1.0}});
  t.AddData();
  t.GiveUpFiles();
  plugin.Queue({{kSecond / 10, 1, 2.0}});
  t.AddData();
  const fs::path path = data.Path() / "Pulse c1.pbi";
  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(path));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(Describe(reader), "1");
  const std::uintmax_t size = fs::file_size(path);
  t.AddData();
  EXPECT_EQ(fs::file_size(path), size) << "nothing written after the save";
}

// Given up before its Start returned: the Start readies no file, and the worker stores nothing.
TEST_F(DataThreadTest, AStartThatReturnsAfterTheGiveUpReadiesNoFile) {
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  t.GiveUpFiles();
  EXPECT_FALSE(t.Start(kRecordingStart));
  EXPECT_EQ(t.GetAcquisitionState(), ProbedThread::eStatePrepared);
  EXPECT_FALSE(KCPhyPhysfileReader().Load(data.Path() / "Pulse c1.pbi"));
}

TEST_F(DataThreadTest, DestroyingARunningThreadEndsItsWorker) {
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  ASSERT_TRUE(t.Start(kRecordingStart));
  t.Tick();
  ASSERT_TRUE(plugin.polls.WaitForPolls(1));
  // Neither Stop nor PostStop has run, so the destructor has to end the worker by itself. The
  // calls are read after it has returned, when no worker can add to them.
  thread.reset();
  EXPECT_EQ(Count(plugin.Calls(), "Notify(7)"), 0) << "the destructor tells the plug-in nothing";
}

TEST_F(DataThreadTest, ASecondPreStartWhileTheWorkerRunsFails) {
  ProbedThread& t = MakeThread();
  ASSERT_TRUE(t.PreStart());
  EXPECT_FALSE(t.PreStart());
  EXPECT_TRUE(t.IsRunning());
  EXPECT_TRUE(t.PostStop());
}

TEST_F(DataThreadTest, QueriesAskThePluginAfresh) {
  ProbedThread& t = MakeThread();
  std::vector<Plg::KACPlgChannelInfo> channels = {Channel(9)};
  t.GetChannelInfo(&channels);
  plugin.SetChannels({Channel(4), Channel(5)});
  t.GetChannelInfo(&channels);
  // GetChannelInfo appends to the list and remembers nothing between calls: 9 was there before, 1
  // is the first answer, 4 and 5 are the second.
  EXPECT_EQ(channels, (std::vector{Channel(9), Channel(1), Channel(4), Channel(5)}));

  EXPECT_TRUE(t.ShowPluginWindow(true));
  EXPECT_TRUE(t.ShowPluginWindow(false));
  plugin.Fail("Notify");
  EXPECT_FALSE(t.ShowPluginWindow(true));
  // Showing sends 4 and hiding sends 5. The second 4 is the refused call: it did reach the
  // plug-in, whose failure became the result.
  EXPECT_EQ(plugin.Notifications(), (std::vector<std::int32_t>{4, 5, 4}));

  // A wrapper around a null plug-in can still be given to a thread; ShowPluginWindow then returns
  // false.
  Thread invalid(std::make_shared<KACPlgComWrapperEdg>(new KACPlgComWrapperEdgImpl(nullptr)), clsid,
                 u"None", DataFolder(), pluginBase.Path().u16string(), nullptr);
  EXPECT_FALSE(invalid.ShowPluginWindow(true));
}

TEST_F(DataThreadTest, DataFilesAreNamedAfterPluginAndChannel) {
  // Characters that file names may not hold become one underscore apiece: the slash, the colon and
  // the six that follow c give a_b_c______. A name of two dots can stay, because the channel part
  // after it makes it an ordinary file name.
  const struct {
    std::u16string plugin;
    std::vector<std::int32_t> channels;
    std::vector<std::string> names;  // in channel order
  } cases[] = {
      {u"Pulse", {2, 1}, {"Pulse c1.pbi", "Pulse c2.pbi"}},
      {u"a/b:c*?\"<>|", {-3}, {"a_b_c______ c-3.pbi"}},
      {u"..", {7}, {".. c7.pbi"}},
      // Cut to fit 255 bytes with a numbering " (10000)"; the channel stays in the name.
      {std::u16string(250, u'P'), {1}, {std::string(240, 'P') + " c1.pbi"}},
      {Repeated(u"\u6570", 85),
       {1, 12},
       {Repeated("\xE6\x95\xB0", 80) + " c1.pbi", Repeated("\xE6\x95\xB0", 79) + " c12.pbi"}},
  };
  for (const auto& c : cases) {
    std::vector<Plg::KACPlgChannelInfo> channels;
    for (std::int32_t id : c.channels) channels.push_back(Channel(id));
    plugin.SetChannels(channels);
    lum_test::TempDir folder;
    thread = std::make_unique<ProbedThread>(fake::Wrap(&plugin), clsid, c.plugin,
                                            folder.Path().u16string(), u"", nullptr);
    // Called without PreStart, it reserves the names and opens the files but starts no worker, so
    // no poll interval needs to be set here.
    thread->CreatePhysfiles();
    std::vector<std::string> names;
    for (const auto& file : Files()) {
      EXPECT_EQ(file->GetPath().parent_path(), folder.Path());
      EXPECT_TRUE(fs::exists(file->GetPath())) << "the name is reserved on disk";
      names.push_back(file->GetPath().filename().string());
    }
    // The longest names work out so: " c1.pbi" takes 7 bytes and " (10000)" takes 8, which leaves
    // 240 of 255, that is 240 letters or 80 characters of three bytes. " c12.pbi" takes 8 and
    // leaves 239, enough for 79 whole characters; a cut at the byte limit would split the 80th.
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(DataThreadTest, DataFilesTakeTheChannelsTextsAndRate) {
  plugin.SetChannels({{3, 512.0, u"ECG", u"mV", u"lead II"}});
  ProbedThread& t = MakeThread();
  t.CreatePhysfiles();
  ASSERT_EQ(Files().size(), 1u);
  // The list Files returns is gone after this statement; the reference stays valid because the
  // thread still holds its share of the file.
  const KCPhyPhysfile& file = *Files()[0];
  EXPECT_EQ(file.GetSampleRate(), 512.0);
  EXPECT_EQ(file.GetField(KCPhyPhysfile::eFieldFirstText), u"ECG");
  EXPECT_EQ(file.GetField(KCPhyPhysfile::eFieldSecondText), u"mV");
  EXPECT_EQ(file.GetField(KCPhyPhysfile::eFieldThirdText), u"lead II");
}

TEST_F(DataThreadTest, ATakenNameGetsANumberAndADuplicateChannelOneFile) {
  data.WriteFile("Pulse c1.pbi", "an earlier recording");
  // Channel 1 is listed twice. One file results, and it carries the text of the later entry.
  plugin.SetChannels({Channel(1, 1.0, u"early"), Channel(2), Channel(1, 1.0, u"late")});
  ProbedThread& t = MakeThread();
  t.CreatePhysfiles();
  const auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->GetField(KCPhyPhysfile::eFieldFirstText), u"late");
  // The plain name is taken by the earlier file, which must not be overwritten, so numbering
  // begins at 2. A 3 here would mean that the duplicate channel had reserved a name of its own.
  EXPECT_EQ(files[0]->GetPath().filename(), "Pulse c1 (2).pbi");
  EXPECT_EQ(files[1]->GetPath().filename(), "Pulse c2.pbi");
  std::vector<std::shared_ptr<KCPhyPhysfile>> list = {files[1]};
  t.GetPhysFiles(&list);
  EXPECT_EQ(list, (std::vector{files[1], files[0], files[1]})) << "appended, in channel order";
}

TEST_F(DataThreadTest, FetchesSetTheTransferFlagAndDropUnknownChannels) {
  plugin.SetChannels({});
  ProbedThread& t = MakeThread();
  // CreatePhysfiles in place of PreStart gives prepared files but no worker. AddData then runs on
  // the test's thread, and its effects can be checked as soon as it returns.
  t.CreatePhysfiles();
  ASSERT_TRUE(t.Start(kRecordingStart));
  plugin.Queue({{0, 1, 1.0}});
  plugin.complete = true;
  t.AddData();
  EXPECT_TRUE(t.IsTransferComplete()) << "taken over with no file to write";
  plugin.Fail("GetData");
  plugin.complete = false;
  t.AddData();
  EXPECT_TRUE(t.IsTransferComplete()) << "a failed fetch changes nothing";
  plugin.Succeed("GetData");
  t.AddData();
  EXPECT_FALSE(t.IsTransferComplete()) << "and it may turn false again";
  t.SaveDataFiles();
  EXPECT_TRUE(fs::is_empty(data.Path()));
}

// What a crash of the host can lose ends with each fetch: another reader of the files sees
// its samples, and the moved start of a channel not reported at Start, before any save.
TEST_F(DataThreadTest, AFetchIsOnDiskBeforeTheFilesAreSaved) {
  plugin.SetChannels({Channel(1), Channel(2)});
  ProbedThread& t = MakeThread();
  t.CreatePhysfiles();
  // Channel 2 has its file by now but is missing from the answer that Start gets. It has no time
  // base yet, so its first sample, at 5 s, becomes the start of its file instead of leaving four
  // samples without a value.
  plugin.SetChannels({Channel(1)});
  ASSERT_TRUE(t.Start(kRecordingStart));
  plugin.Queue({{0, 1, 10.0}, {3 * kSecond, 1, 11.0}, {5 * kSecond, 2, 20.0}});
  t.AddData();

  const auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  const KCPhyPhysfileReader first = Read(*files[0]);
  EXPECT_FALSE(first.IsFinished());
  EXPECT_EQ(Describe(first), "10 M2 11");
  const KCPhyPhysfileReader second = Read(*files[1]);
  EXPECT_EQ(Describe(second), "20");
  EXPECT_EQ(second.GetStartDateTime(), kRecordingStart + KCGenTimeDiff(5 * kSecond));
  // As a recovery after a crash would find it.
  const fs::path copy = data.Path() / "copy.pbi";
  // Works on a copy because the recording still has the original open and unsaved.
  fs::copy_file(files[0]->GetPath(), copy);
  std::int64_t samples = 0;
  ASSERT_TRUE(KCPhyPhysfile::CompleteUnsaved(copy, &samples, nullptr));
  // Samples without a value count too: 10, two missing ones and 11 make four.
  EXPECT_EQ(samples, 4);
}

// After Start + time run + slack nothing can have been measured yet, so a later sample is
// dropped whole and the channel goes on from its last stored sample; other channels are not
// touched. Times in seconds, on 1 Hz channels.
TEST_F(DataThreadTest, SamplesLaterThanTheRecordingHasRunAreDropped) {
  const std::int64_t jump = 1000000000;  // a plug-in's clock jumping by 1e9 us
  const struct {
    const char* what;
    std::int64_t startBeforeNow;  // seconds
    std::vector<Plg::KACPluginData> samples;
    std::string first;
    std::string second;
    std::map<std::int32_t, std::int64_t> dropped;
    std::map<std::int32_t, std::string> figures;  // DescribeFigures
  } cases[] = {
      // Run 60 s: the bound is 60 s + 10 s + 60 ms and what the test takes.
      {"a jump, then the clock back",
       60,
       {{0, 1, 0},
        {0, 2, 0},
        {kSecond, 1, 1},
        {jump + 2 * kSecond, 1, 99},
        {2 * kSecond, 2, 2},
        {3 * kSecond, 1, 3},
        {69 * kSecond, 1, 69},
        {75 * kSecond, 1, 75},
        {70 * kSecond, 1, 70}},
       "0 1 M1 3 M65 69 70",
       "0 M1 2",
       {{1, 2}},
       {{1, "M1000@2000 M65000@4000 ahead 2@1000-69000"}, {2, "M1000@1000"}}},
      // Run a day: the bound is a day + 10 s + 86.4 s.
      {"a day's drift",
       86400,
       {{0, 1, 0}, {86460 * kSecond, 1, 1}, {86600 * kSecond, 1, 2}},
       "0 M86459 1",
       "",
       {{1, 1}},
       {{1, "M86459000@1000 ahead 1@86460000-86460000"}}},
      // A wall clock behind the start (set back since): the steady clock has run.
      {"a start ahead of the wall clock",
       -3600,
       {{0, 1, 0}, {kSecond, 1, 1}, {jump, 2, 5}, {2 * kSecond, 2, 2}},
       "0 1",
       "M1 2",
       {{2, 1}},
       {{2, "M1000@1000 ahead 1@0-0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::FakeDataGenerator plugin;
    plugin.SetChannels({Channel(1), Channel(2)});
    lum_test::TempDir folder;
    ProbedThread t(fake::Wrap(&plugin), clsid, u"Clock", folder.Path().u16string(), u"", nullptr);
    t.CreatePhysfiles();
    ASSERT_TRUE(t.Start(KCGenTime::Now() + KCGenTimeDiff(-c.startBeforeNow * kSecond)));
    plugin.Queue(c.samples);
    t.AddData();
    t.SaveDataFiles();
    std::vector<std::shared_ptr<KCPhyPhysfile>> files;
    t.GetPhysFiles(&files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(Describe(Read(*files[0])), c.first);
    EXPECT_EQ(Describe(Read(*files[1])), c.second);
    EXPECT_EQ(t.GetDroppedSamples(), c.dropped);
    EXPECT_EQ(DescribeFigures(t), c.figures);
  }
}

// Times the recording has reached, but more of them than the rate allows in the time run (the
// same bound plus kSampleSlack samples): the excess is dropped whole and counted, fetch after
// fetch; the other channel is not touched. Run 60 s on a 10 Hz channel: 10 * 70.06 + 16
// samples, and 10 a second that the test takes.
TEST_F(DataThreadTest, MoreSamplesThanTheRateAllowsAreDropped) {
  constexpr std::int64_t kDelivered = 100000;
  plugin.SetChannels({Channel(1, 10.0), Channel(2, 10.0)});
  ProbedThread& t = MakeThread();
  t.CreatePhysfiles();
  ASSERT_TRUE(t.Start(KCGenTime::Now() + KCGenTimeDiff(-60 * kSecond)));
  std::vector<Plg::KACPluginData> samples(kDelivered, {0, 1, 1.0});
  samples.push_back({0, 2, 2.0});
  plugin.Queue(samples);
  t.AddData();
  plugin.Queue({{kSecond, 1, 3.0}, {kSecond, 2, 4.0}});
  t.AddData();
  t.SaveDataFiles();

  const auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  const std::int64_t kept = Read(*files[0]).GetNrOfSamples();
  EXPECT_GE(kept, 700 + Thread::kSampleSlack);
  EXPECT_LE(kept, 710 + Thread::kSampleSlack);
  EXPECT_EQ(Describe(Read(*files[1])), "2 M9 4");
  EXPECT_EQ(t.GetDroppedSamples(),
            (std::map<std::int32_t, std::int64_t>{{1, kDelivered + 1 - kept}}))
      << "the later fetch's sample too";
  EXPECT_EQ(DescribeFigures(t),
            (std::map<std::int32_t, std::string>{
                {1, "rate " + std::to_string(kDelivered + 1 - kept) + "@0-0"}, {2, "M900@100"}}));
}

// A file size limit stands in for a disk that fills up: channel 1's gap does not fit, so its
// file fails; channel 2 goes on being recorded and saved, and nothing throws. The recording
// runs in a child process, which alone has the limit.
TEST_F(DataThreadTest, AFileThatFailsToWriteStopsAloneAndSaysWhy) {
  plugin.SetChannels({Channel(1, 1000.0), Channel(2, 1000.0)});
  const fs::path failing = data.Path() / "Pulse c1.pbi";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child has to leave by _exit. Returning would run the remaining tests a second time and
  // destroy its copy of the fixture, folders included, while the parent still needs the files. Its
  // assertions would not reach the parent either, so each check has an exit code of its own.
  if (child == 0) {
    // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with EFBIG instead, as a write on a full disk fails with an error.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    ProbedThread& t = MakeThread();
    t.CreatePhysfiles();
    t.Start(kRecordingStart);
    // At 1000 Hz the 20 s between channel 1's two samples ask for 20000 - 1 = 19999 samples
    // without a value, more than 64 KiB can hold. Channel 2's samples lie one interval apart and
    // need no filling.
    plugin.Queue({{0, 1, 1.0}, {0, 2, 2.0}, {20 * kSecond, 1, 1.5}, {1000, 2, 2.5}});
    t.AddData();
    // Channel 1's file has failed by now, and its new sample must neither throw nor keep channel
    // 2's from being written.
    plugin.Queue({{2000, 2, 3.0}, {20001000, 1, 1.75}});
    t.AddData();
    t.SaveDataFiles();
    const auto files = Files();
    const std::string expected = failing.string() + ": File too large";
    if (files.size() != 2 || files[0]->GetPath() != failing) _exit(11);
    // Widens the text char by char, which matches UTF-16 as long as the folder's path is plain
    // ASCII.
    if (files[0]->GetWriteError() != std::u16string(expected.begin(), expected.end())) _exit(12);
    if (!files[1]->GetWriteError().empty()) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  KCPhyPhysfileReader failed;
  ASSERT_TRUE(failed.Load(failing));
  EXPECT_TRUE(failed.IsFinished()) << "finished for the samples it holds";
  EXPECT_LT(failed.GetNrOfSamples(), 8192);
  // The end follows from the samples that were really written, at 1000 us each, and not from the
  // 20 s that were asked for.
  EXPECT_EQ(failed.GetEndDateTime(),
            failed.GetStartDateTime() + KCGenTimeDiff(failed.GetNrOfSamples() * 1000));
  KCPhyPhysfileReader fine;
  ASSERT_TRUE(fine.Load(data.Path() / "Pulse c2.pbi"));
  EXPECT_TRUE(fine.IsFinished());
  EXPECT_EQ(Describe(fine), "2 2.5 3");
}

// A recovered file ends where the saved one would have ended, for every kind of rate.
TEST_F(DataThreadTest, CompletingAnUnsavedFileGivesTheEndThatSavingGives) {
  // 3 Hz gives an end that is no whole number of microseconds: 7 / 3 s is cut to 2333333 us. 2e6
  // has an interval below one microsecond, and 0 and -1 have no usable one, so for these three the
  // end equals the start.
  for (const double rate : {250.0, 3.0, 1e-3, 2e6, 0.0, -1.0}) {
    SCOPED_TRACE(rate);
    fake::FakeDataGenerator plugin;
    plugin.SetChannels({Channel(1, rate)});
    lum_test::TempDir folder;
    ProbedThread t(fake::Wrap(&plugin), clsid, u"Rate", folder.Path().u16string(), u"", nullptr);
    t.CreatePhysfiles();
    ASSERT_TRUE(t.Start(kRecordingStart));
    // Equal times produce no gap at any rate, so the file has seven samples in each case, and none
    // lies later than the recording has run.
    plugin.Queue({{0, 1, 0.0},
                  {0, 1, 1.0},
                  {0, 1, 2.0},
                  {0, 1, 3.0},
                  {0, 1, 4.0},
                  {0, 1, 5.0},
                  {0, 1, 6.0}});
    t.AddData();
    std::vector<std::shared_ptr<KCPhyPhysfile>> files;
    t.GetPhysFiles(&files);
    const fs::path unsaved = folder.Path() / "unsaved.pbi";
    // Taken before SaveDataFiles writes the end, so the copy is in the state a crash would leave.
    fs::copy_file(files[0]->GetPath(), unsaved);
    t.SaveDataFiles();
    ASSERT_TRUE(KCPhyPhysfile::CompleteUnsaved(unsaved, nullptr, nullptr));

    const KCPhyPhysfileReader saved = Read(*files[0]);
    KCPhyPhysfileReader completed;
    ASSERT_TRUE(completed.Load(unsaved));
    EXPECT_TRUE(completed.IsFinished());
    EXPECT_EQ(completed.GetNrOfSamples(), 7);
    EXPECT_EQ(completed.GetEndDateTime(), saved.GetEndDateTime());
  }
}

// The missing-sample rule and the file's start, read back from the saved file. Times are in
// seconds of a 1 Hz channel unless a case says otherwise, so I is one second.
struct RecordingCase {
  const char* what;
  std::vector<std::int64_t> times;  // microseconds; sample k has the value k
  std::string stored;               // Describe() of the saved file
  std::int64_t startOffset = 0;     // file start minus recording start, microseconds
  std::int64_t duration = -1;       // end minus file start; -1: one second per sample
  double rate = 1.0;
  bool reportedAtStart = true;
  std::int32_t otherChannel = 0;  // a second channel without samples; 0: none
  bool startedAgain = false;      // a second Start between the fetches
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RecordingCase& c, std::ostream* out) { *out << c.what; }

// Both ends are included: Values(0, 2) is "0 1 2".
std::string Values(int from, int to) {
  std::string text;
  for (int v = from; v <= to; ++v) text += (text.empty() ? "" : " ") + std::to_string(v);
  return text;
}

// Starts at 0, so Every(4000, 250) ends at 996000 and one more interval makes the full second.
std::vector<std::int64_t> Every(std::int64_t step, int count) {
  std::vector<std::int64_t> times;
  for (int i = 0; i < count; ++i) times.push_back(i * step);
  return times;
}

class RecordingTest : public DataThreadTest, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(RecordingTest, StoresSamplesGapsAndStartAsTheRuleSays) {
  const RecordingCase& c = GetParam();
  std::vector<Plg::KACPlgChannelInfo> channels = {Channel(1, c.rate)};
  if (c.otherChannel != 0) channels.push_back(Channel(c.otherChannel));
  plugin.SetChannels(channels);
  ProbedThread& t = MakeThread();
  t.CreatePhysfiles();
  if (!c.reportedAtStart) plugin.SetChannels({});
  ASSERT_TRUE(t.Start(kRecordingStart));
  std::vector<Plg::KACPluginData> samples;
  for (std::size_t k = 0; k < c.times.size(); ++k) {
    samples.push_back({c.times[k], 1, static_cast<double>(k)});
  }
  // Two fetches: the rule carries over from one to the next.
  const auto half = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  plugin.Queue({samples.begin(), half});
  t.AddData();
  if (c.startedAgain) {
    ASSERT_TRUE(t.Start(kRecordingStart));
  }
  plugin.Queue({half, samples.end()});
  t.AddData();
  ASSERT_TRUE(t.Stop(kRecordingStart));
  t.SaveDataFiles();

  KCPhyPhysfileReader reader;
  ASSERT_TRUE(reader.Load(Files()[0]->GetPath()));
  EXPECT_TRUE(reader.IsFinished());
  EXPECT_EQ(Describe(reader), c.stored);
  const KCGenTime start = kRecordingStart + KCGenTimeDiff(c.startOffset);
  EXPECT_EQ(reader.GetStartDateTime(), start);
  const std::int64_t duration = c.duration >= 0 ? c.duration : reader.GetNrOfSamples() * kSecond;
  EXPECT_EQ(reader.GetEndDateTime(), start + KCGenTimeDiff(duration));
}

INSTANTIATE_TEST_SUITE_P(
    DataThread, RecordingTest,
    ::testing::Values(
        RecordingCase{"evenly spaced", {0, kSecond, 2 * kSecond}, "0 1 2"},
        RecordingCase{"a gap of 4 I", {0, 4 * kSecond}, "0 M3 1"},
        RecordingCase{"2.5 I adds one", {0, 5 * kSecond / 2}, "0 M1 1"},
        RecordingCase{"just under 2 I adds none", {0, 2 * kSecond - 1}, "0 1"},
        RecordingCase{"equal times", {0, kSecond, kSecond}, "0 1 2"},
        RecordingCase{"an earlier time", {0, 3 * kSecond, kSecond}, "0 M2 1 2"},
        RecordingCase{"reported at Start, first at 5 I", {5 * kSecond}, "M4 0"},
        RecordingCase{"not reported, first at 5 I",
                      {5 * kSecond, 6 * kSecond},
                      "0 1",
                      5 * kSecond,
                      -1,
                      1.0,
                      false},
        RecordingCase{"250 samples at 0.004 s", Every(4000, 250), Values(0, 249), 0, kSecond,
                      250.0},
        // An interval that places nothing: no gaps, and the end is the start.
        RecordingCase{"no sample rate", {0, 10 * kSecond}, "0 1", 0, 0, 0.0},
        RecordingCase{"negative rate", {0, 10 * kSecond}, "0 1", 0, 0, -1.0},
        RecordingCase{
            "NaN rate", {0, 10 * kSecond}, "0 1", 0, 0, std::numeric_limits<double>::quiet_NaN()},
        RecordingCase{"infinite rate",
                      {0, 10 * kSecond},
                      "0 1",
                      0,
                      0,
                      std::numeric_limits<double>::infinity()},
        RecordingCase{"interval below a microsecond", {0, 10 * kSecond}, "0 1", 0, 0, 2e6},
        // Times at the limits: nothing overflows, the wild sample is dropped whole (also as the
        // first of a channel: no time that the recording has not reached moves a start).
        RecordingCase{
            "INT64_MAX is dropped, the rest goes on", {0, kInt64Max, 2 * kSecond}, "0 M1 2"},
        RecordingCase{"INT64_MIN adds no gap", {kSecond, kInt64Min}, "0 1"},
        RecordingCase{"INT64_MAX after a negative time is dropped", {-kSecond, kInt64Max}, "0"},
        RecordingCase{"first at INT64_MAX, not reported", {kInt64Max}, "", 0, -1, 1.0, false},
        RecordingCase{"a gap at the bound fills, one more is dropped",
                      {0, 172801 * kSecond, (172801 + 172802) * kSecond},
                      "0 M172800 1"},
        // Ids far apart are looked up by a search instead of a table of slots.
        RecordingCase{.what = "a channel id far from the others",
                      .times = {0, 4 * kSecond, 5 * kSecond},
                      .stored = "0 M3 1 2",
                      .otherChannel = 2000000000},
        // Each fetch more than the buffer holds: 7200 samples at 1 Hz and one tick an hour.
        RecordingCase{.what = "fetches beyond the buffer",
                      .times = Every(kSecond, 16000),
                      .stored = Values(0, 15999)},
        RecordingCase{.what = "a second Start goes on from the last times",
                      .times = {0, kSecond, 2 * kSecond, 3 * kSecond},
                      .stored = "0 1 2 3",
                      .startedAgain = true},
        RecordingCase{"a gap beyond the sample cap is dropped",
                      {0, ((std::int64_t{1} << 30) + 2) * 30, 60},
                      "0 M1 2",
                      0,
                      91,
                      32768.0}),
    [](const ::testing::TestParamInfo<RecordingCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
