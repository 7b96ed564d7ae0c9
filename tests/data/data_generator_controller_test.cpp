// The data generator controller: lookups by class identifier, making and driving the threads
// of a recording, and the wait for the last data, against in-process fakes; then the same
// against the real data generator test server.
#include "data/data_generator_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/data_generator_thread.h"
#include "host/dialogs/wait_dialog.h"
#include "host/physfile/physfile.h"
#include "host/physfile/physfile_reader.h"
#include "platform/com_api.h"
#include "plugins/test_server_control.h"
#include "registry/plugin_utils.h"
#include "support/com_scope.h"
#include "support/fake_generators.h"
#include "support/fake_wrappers.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"

namespace {

using std::chrono::milliseconds;
using Files = std::vector<std::shared_ptr<KCPhyPhysfile>>;
using Thread = KACPlgExternalDataGeneratorThread;

// Only an upper bound: a wait returns as soon as its condition holds, so the full ten seconds pass
// only when a test is about to fail.
constexpr milliseconds kDeadline(10000);
// A short wait tick, so that a test of many ticks takes little time.
constexpr std::uint32_t kTickMs = 10;

// The identifiers differ only in their last byte, which is the index.
KCGenGUID FakeClsid(std::uint8_t index) {
  return GUID{0x0DA7A000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, index}};
}

KACPlgPluginInfo Descriptor(const KCGenGUID& clsid, const std::u16string& displayName) {
  KACPlgPluginInfo descriptor(Plg::ePluginTypeDataGenerator, clsid, u"Fake class");
  descriptor.SetDisplayName(displayName);
  return descriptor;
}

// A thread's transfer flag changes without a call that could announce it, so the flag is read
// again until it holds or the deadline passes.
bool TransfersCompleteInTime(const KACPlgExternalDataGeneratorController& controller) {
  // The steady clock keeps the deadline right when the system time is changed during the test.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!controller.IsTransferComplete()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Reads the file back from disk, so it is true only once the file can be loaded and is marked as
// finished.
bool IsSavedFile(const std::shared_ptr<KCPhyPhysfile>& file) {
  KCPhyPhysfileReader reader;
  return reader.Load(file->GetPath()) && reader.IsFinished();
}

// Hands out in-process plug-ins by class identifier and counts the timer's ticks.
class TestController : public KACPlgExternalDataGeneratorController {
 public:
  using Base = KACPlgExternalDataGeneratorController;
  using Base::GetThread;
  using Base::IsWaiting;
  using Base::SetWaitInterval;

  // Each open of the class takes the next plug-in offered for it; the last one stays. A class
  // without an offer cannot be created.
  void Offer(const KCGenGUID& clsid, fake::FakeDataGenerator* plugin) {
    // The pointer is not owned: the fake has to outlive the wrappers made from it, and so the
    // controller that holds them.
    m_offers[clsid].push_back(plugin);
  }

  // Public, so that a test can also tick by hand.
  void Notify() override {
    // Counted before the base acts, so the tick that ends a wait is already included when Finish
    // reads the count.
    ++m_ticks;
    Base::Notify();
  }
  int Ticks() const { return m_ticks.load(); }

 protected:
  // A class without an offer gives a wrapper around an empty pointer, not a null wrapper, so the
  // controller has to ask the wrapper whether it is valid.
  std::shared_ptr<KACPlgComWrapperEdg> OpenPlugin(const KCGenGUID& clsid) const override {
    const auto offers = m_offers.find(clsid);
    if (offers == m_offers.end()) {
      return std::make_shared<KACPlgComWrapperEdg>(
          new KACPlgComWrapperEdgImpl(ComPtr<IExternalDataGenerator>()));
    }
    fake::FakeDataGenerator* plugin = offers->second.front();
    // With a and b offered, the first open takes a, the second b, and later ones b again, because
    // the queue is never emptied.
    if (offers->second.size() > 1) offers->second.pop_front();
    return fake::Wrap(plugin);
  }

 private:
  // Mutable because OpenPlugin is const but takes plug-ins off the queue.
  mutable std::map<KCGenGUID, std::deque<fake::FakeDataGenerator*>> m_offers;
  // Atomic because the timer ticks on another thread while the test reads the count.
  std::atomic<int> m_ticks{0};
};

// Counts its calls; a test can hook each of them and wait for a number of them.
class FakeDialog : public Lum::KAIDlgWait {
 public:
  explicit FakeDialog(bool showResult = true) : m_showResult(showResult) {}

  // Set before the wait starts; run on the thread that makes the call.
  std::function<void()> onShow;
  std::function<void(int updates)> onUpdate;
  std::function<void()> onFinish;

  // Each hook runs before its call is counted, so what it records is there once a test's
  // wait for the count returns.
  bool Show() override {
    // Runs without m_mutex, so a hook may itself wait on the dialog; one test waits for Finish
    // from inside Show.
    if (onShow) onShow();
    Count(&m_shows);
    return m_showResult;
  }
  void Update() override {
    // The hook gets the number of this update, starting at 1. Updates() has released the mutex by
    // the time the hook runs.
    if (onUpdate) onUpdate(Updates() + 1);
    Count(&m_updates);
  }
  void Finish() override {
    if (onFinish) onFinish();
    Count(&m_finishes);
  }

  int Shows() const { return Read(m_shows); }
  int Updates() const { return Read(m_updates); }
  int Finishes() const { return Read(m_finishes); }
  bool WaitForUpdates(int n) const { return WaitFor(m_updates, n); }
  bool WaitForFinish() const { return WaitFor(m_finishes, 1); }

 private:
  void Count(int* calls) {
    std::lock_guard lock(m_mutex);
    ++*calls;
    // One condition variable serves the three counters, so all waiters are woken and each checks
    // its own count.
    m_changed.notify_all();
  }
  // The counter is taken by reference so that it is read under the lock; a copy made for the call
  // would be read before it. In WaitFor a copy would also never change, and the wait would run to
  // the deadline.
  int Read(const int& calls) const {
    std::lock_guard lock(m_mutex);
    return calls;
  }
  bool WaitFor(const int& calls, int n) const {
    std::unique_lock lock(m_mutex);
    // The predicate is checked before sleeping too, so a count that was reached earlier returns at
    // once. False means that the deadline passed.
    return m_changed.wait_for(lock, kDeadline, [&] { return calls >= n; });
  }

  const bool m_showResult;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  int m_shows = 0;
  int m_updates = 0;
  int m_finishes = 0;
};

// Holds a tick back until it is let go; a test waits for the tick to be held.
class TickGate {
 public:
  // Has no deadline of its own: a held tick goes on only after Open. The gate never closes again,
  // so later ticks pass straight through. While it waits the mutex is free, which lets Open and
  // WaitUntilHeld in.
  void Hold() {
    std::unique_lock lock(m_mutex);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kDeadline, [this] { return m_held; });
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_open = false;
};

// Holds its ticks at the gate until its own destruction begins, so that the tick that ends a
// wait runs while the controller is being destroyed.
class ControllerDestroyedDuringATick : public KACPlgExternalDataGeneratorController {
 public:
  using Base = KACPlgExternalDataGeneratorController;
  explicit ControllerDestroyedDuringATick(TickGate* gate) : m_gate(gate) { SetWaitInterval(1); }
  // A derived destructor's body runs before the base destructor, so the held tick is let go just
  // as the base is about to be destroyed.
  ~ControllerDestroyedDuringATick() override { m_gate->Open(); }

 protected:
  // Nothing of this class is touched once the gate lets the tick go.
  void Notify() override {
    // The gate pointer is copied because the member may be gone once Hold returns. The qualified
    // call to Base::Notify involves no virtual dispatch, which would depend on how far the
    // destruction has come.
    TickGate* gate = m_gate;
    gate->Hold();
    Base::Notify();
  }

 private:
  TickGate* const m_gate;
};

// Plug-ins a, b and c, offered under FakeClsid(1), (2) and (3), each with one channel.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    // Only the data folder is made here. The plug-in folders must be absent, because a test checks
    // that the controller makes them.
    std::filesystem::create_directories(DataFolder());
    controller_.SetPluginPath(PluginPath());
    controller_.SetWaitInterval(kTickMs);
    fake::FakeDataGenerator* plugins[] = {&a_, &b_, &c_};
    for (std::uint8_t i = 0; i < 3; ++i) {
      // The channel number equals the index of the plug-in's class, so a channel list tells whose
      // channels it holds: 1 and 3 mean a_ and c_.
      plugins[i]->SetChannels({{i + 1, 100.0, u"Channel", u"mV", u""}});
      controller_.Offer(FakeClsid(i + 1), plugins[i]);
    }
  }

  std::u16string PluginPath() const { return (folders_.Path() / "plugins").u16string(); }
  std::u16string DataFolder() const { return (folders_.Path() / "data").u16string(); }

  std::vector<KACPlgPluginInfo> Descriptors(int count) const {
    std::vector<KACPlgPluginInfo> descriptors;
    for (std::uint8_t i = 1; i <= count; ++i) {
      // The name's digit is a single character, so the names come out right for counts up to 9;
      // only the first three classes are offered.
      descriptors.push_back(Descriptor(FakeClsid(i), u"Plug-in " + std::u16string(1, u'0' + i)));
    }
    return descriptors;
  }

  // Leaves the recording stopped but before PostStop, the point at which the host waits for the
  // last data. Results are not checked, so a test can also use it with a plug-in that fails. Start
  // and stop are 60 seconds apart.
  void RecordUntilStop(const std::vector<KACPlgPluginInfo>& descriptors) {
    controller_.New(descriptors, nullptr, DataFolder());
    controller_.PreStart();
    controller_.Start(KCGenTime::FromMicroseconds(1'700'000'000'000'000));
    controller_.PostStart();
    controller_.PreStop();
    controller_.Stop(KCGenTime::FromMicroseconds(1'700'000'060'000'000));
  }

  std::u16string ThreadName(const KCGenGUID& clsid) {
    Thread* thread = nullptr;
    return controller_.GetThread(clsid, &thread) ? thread->GetPluginName() : u"(none)";
  }

  // Members are destroyed in reverse order: the controller first, then the fakes, the folders and
  // the registry, and COM last, when nothing uses it any more.
  lum_test::ComScope com_;
  lum_test::TempRegistry registry_;
  lum_test::TempDir folders_;
  // The plug-ins outlive the controller, which holds them through its threads.
  fake::FakeDataGenerator a_;
  fake::FakeDataGenerator b_;
  fake::FakeDataGenerator c_;
  TestController controller_;
};

// --- Questions about one plug-in ---------------------------------------------------------

using ControllerLookupTest = ControllerTest;

TEST_F(ControllerLookupTest, PluginThatCannotBeCreatedIsNeitherEnabledNorReachable) {
  const KCGenGUID unknown = FakeClsid(9);
  EXPECT_FALSE(controller_.IsEnabled(unknown));
  EXPECT_EQ(controller_.GetStatus(unknown), Plg::eStatusError);
  EXPECT_FALSE(controller_.InvokeEventGeneratorSettings(unknown, true));
}

TEST_F(ControllerLookupTest, ScanWithoutInstalledPluginsLeavesTheListAsItWas) {
  std::vector<KACPlgPluginInfo> list(2);
  // The result is the length of the whole list, not the number found: two earlier entries plus
  // none.
  EXPECT_EQ(controller_.ScanForDevices(&list), 2u);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(ControllerLookupTest, EnabledOnlyWhenThePluginDescribesItself) {
  EXPECT_TRUE(controller_.IsEnabled(FakeClsid(1)));
  a_.Fail("GetInfo");
  EXPECT_FALSE(controller_.IsEnabled(FakeClsid(1)));
  // The question opens the plug-in only for as long as it takes; no reference stays behind, even
  // after the failure.
  EXPECT_EQ(a_.References(), 0u);
}

TEST_F(ControllerLookupTest, StatusComesAfterTheSettingsFromTheMadeFolder) {
  a_.statusCode = 1;
  const std::u16string folder = KACPlgUtils::MakePluginPath(PluginPath(), FakeClsid(1));
  ASSERT_FALSE(std::filesystem::exists(folder));

  EXPECT_EQ(controller_.GetStatus(FakeClsid(1)), Plg::eStatusNotReady);

  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(a_.LastFolder(), folder);
  // Checks the order as well: a status asked before LoadSettings would not reflect the plug-in's
  // saved settings.
  EXPECT_EQ(a_.Calls(), (std::vector<std::string>{"LoadSettings", "GetStatus"}));
  EXPECT_EQ(a_.References(), 0u);
  // Asking for the status opens the plug-in but makes no thread for it.
  EXPECT_FALSE(controller_.HasPlugins());
}

TEST_F(ControllerLookupTest, SettingsAreSavedOnlyWhenTheDialogIsConfirmed) {
  struct Case {
    bool confirmed;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, {"SetMode(0)", "LoadSettings", "ShowSettingsDialog(1)", "SaveSettings"}},
      {false, {"SetMode(0)", "LoadSettings", "ShowSettingsDialog(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirmed ? "confirmed" : "cancelled");
    fake::FakeDataGenerator plugin;
    // A cancelled dialog is a ShowSettingsDialog call that fails, which the wrapper reports as
    // false.
    if (!c.confirmed) plugin.Fail("ShowSettingsDialog");
    TestController controller;
    controller.SetPluginPath(PluginPath());
    controller.Offer(FakeClsid(1), &plugin);

    // True in both cases: the result says that the plug-in could be reached, not that settings
    // were saved.
    EXPECT_TRUE(controller.InvokeEventGeneratorSettings(FakeClsid(1), true));

    EXPECT_EQ(plugin.Calls(), c.calls);
    EXPECT_EQ(plugin.LastFolder(), KACPlgUtils::MakePluginPath(PluginPath(), FakeClsid(1)));
    EXPECT_EQ(plugin.References(), 0u);
  }
}

// --- Making the threads ------------------------------------------------------------------

using ControllerThreadsTest = ControllerTest;

TEST_F(ControllerThreadsTest, NewSkipsPluginsThatCannotBeCreatedOrDescribed) {
  b_.Fail("GetInfo");
  std::vector<KACPlgPluginInfo> descriptors = Descriptors(3);
  // The list is now classes 1, 9, 2 and 3. Class 9 cannot be opened and class 2 fails GetInfo,
  // which leaves threads for 1 and 3.
  descriptors.insert(descriptors.begin() + 1, Descriptor(FakeClsid(9), u"Missing"));

  // Skipped plug-ins do not make New fail.
  EXPECT_TRUE(controller_.New(descriptors, nullptr, DataFolder()));

  // a and c, in the order of their descriptors, named as the host listed them.
  std::vector<Plg::KACPlgChannelInfo> channels;
  controller_.GetChannelInfo(&channels);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].channelId, 1);
  EXPECT_EQ(channels[1].channelId, 3);
  EXPECT_EQ(ThreadName(FakeClsid(1)), u"Plug-in 1");
  EXPECT_EQ(ThreadName(FakeClsid(3)), u"Plug-in 3");
  EXPECT_EQ(ThreadName(FakeClsid(2)), u"(none)");
  EXPECT_EQ(ThreadName(FakeClsid(9)), u"(none)");
  // This plug-in was opened to be asked for its description, so its reference has to be given back
  // when it is skipped.
  EXPECT_EQ(b_.References(), 0u);
  EXPECT_EQ(a_.Notifications(), std::vector<std::int32_t>{kPlgNotifyNew});
  EXPECT_EQ(c_.Notifications(), std::vector<std::int32_t>{kPlgNotifyNew});
}

TEST_F(ControllerThreadsTest, EmptyControllerAnswersForNoThreadAndLeavesListsAlone) {
  EXPECT_TRUE(controller_.New({}, nullptr, DataFolder()));

  EXPECT_FALSE(controller_.HasPlugins());
  EXPECT_FALSE(controller_.IsCollectingData());
  // With no thread there is nothing left to transfer, so the answer is true; a wait without
  // threads ends at its first tick for that reason.
  EXPECT_TRUE(controller_.IsTransferComplete());
  std::vector<Plg::KACPlgChannelInfo> channels(2);
  controller_.GetChannelInfo(&channels);
  EXPECT_EQ(channels.size(), 2u);
  Files files{nullptr};
  controller_.GetPhysFiles(&files);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_FALSE(controller_.ShowPluginWindow(FakeClsid(1), true));
  EXPECT_TRUE(controller_.Close());
}

TEST_F(ControllerThreadsTest, SecondNewAppendsAndRenewsTheEarlierThreads) {
  controller_.New(Descriptors(1), nullptr, DataFolder());
  controller_.New({Descriptor(FakeClsid(2), u"Second")}, nullptr, DataFolder());

  std::vector<Plg::KACPlgChannelInfo> channels;
  controller_.GetChannelInfo(&channels);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].channelId, 1);
  EXPECT_EQ(channels[1].channelId, 2);
  // New notifies all the threads the controller holds, not only those it has just made, so the
  // earlier plug-in hears it twice.
  EXPECT_EQ(a_.Notifications(), (std::vector<std::int32_t>{kPlgNotifyNew, kPlgNotifyNew}));
  EXPECT_EQ(b_.Notifications(), std::vector<std::int32_t>{kPlgNotifyNew});
}

TEST_F(ControllerThreadsTest, FirstThreadOfAClassAnswersForIt) {
  const KCGenGUID shared = FakeClsid(7);
  // Two offers under one identifier, so that the two descriptors below open different fakes and
  // the test can tell which thread answered.
  controller_.Offer(shared, &a_);
  controller_.Offer(shared, &b_);
  controller_.New({Descriptor(shared, u"First"), Descriptor(shared, u"Second")}, nullptr,
                  DataFolder());

  EXPECT_TRUE(controller_.ShowPluginWindow(shared, true));

  EXPECT_EQ(ThreadName(shared), u"First");
  EXPECT_EQ(a_.Notifications(), (std::vector<std::int32_t>{kPlgNotifyNew, kPlgNotifyShowWindow}));
  EXPECT_EQ(b_.Notifications(), std::vector<std::int32_t>{kPlgNotifyNew});
  // A marker that is compared but never dereferenced; it shows that a failed lookup leaves the
  // caller's pointer as it was.
  auto* poison = reinterpret_cast<Thread*>(0xdeadbeef);
  Thread* untouched = poison;
  EXPECT_FALSE(controller_.GetThread(FakeClsid(9), &untouched));
  EXPECT_EQ(untouched, poison);
  EXPECT_FALSE(controller_.ShowPluginWindow(FakeClsid(9), false));
}

TEST_F(ControllerThreadsTest, CloseClosesEveryThreadAndReportsAnyFailure) {
  for (const bool middleFails : {false, true}) {
    SCOPED_TRACE(middleFails ? "middle fails" : "all succeed");
    fake::FakeDataGenerator plugins[3];
    TestController controller;
    for (std::uint8_t i = 0; i < 3; ++i) controller.Offer(FakeClsid(i + 1), &plugins[i]);
    controller.New(Descriptors(3), nullptr, DataFolder());
    // Set after New, so that only the notification of Close fails. With the failure in the middle,
    // neither stopping at the first failure nor returning the last thread's result would pass.
    if (middleFails) plugins[1].Fail("Notify");

    EXPECT_EQ(controller.Close(), !middleFails);

    EXPECT_FALSE(controller.HasPlugins());
    for (const fake::FakeDataGenerator& plugin : plugins) {
      EXPECT_EQ(plugin.Notifications().back(), kPlgNotifyClose);
      EXPECT_EQ(plugin.References(), 0u);  // its thread was deleted
    }
  }
}

TEST_F(ControllerThreadsTest, EveryStepReachesEveryPluginPostStartIncluded) {
  RecordUntilStop(Descriptors(2));
  // Stop does not end the collecting, since data may still arrive after it; PostStop does.
  EXPECT_TRUE(controller_.IsCollectingData());
  EXPECT_TRUE(controller_.PostStop());
  EXPECT_FALSE(controller_.IsCollectingData());
  EXPECT_TRUE(controller_.PreClose());
  EXPECT_TRUE(controller_.Close());

  const std::vector<std::int32_t> lifecycle = {
      kPlgNotifyNew,       kPlgNotifyPreStart, kPlgNotifyStart,
      kPlgNotifyPostStart, kPlgNotifyPreStop,  kPlgNotifyStop,
      kPlgNotifyPostStop,  kPlgNotifyPreClose, kPlgNotifyClose};
  EXPECT_EQ(a_.Notifications(), lifecycle);
  EXPECT_EQ(b_.Notifications(), lifecycle);
  // This plug-in was offered but is not among the descriptors, so it must hear nothing.
  EXPECT_EQ(c_.Notifications(), std::vector<std::int32_t>{});
}

TEST_F(ControllerThreadsTest, StepsGoOnPastAFailingThread) {
  // From New on, each notification to a_ fails. The steps still go on to b_, and PostStop still
  // returns true.
  a_.Fail("Notify");
  RecordUntilStop(Descriptors(2));

  EXPECT_TRUE(controller_.PostStop());

  EXPECT_EQ(b_.Notifications().back(), kPlgNotifyPostStop);
}

// By identity, not by name: the files of "Amp" and of "Amp c1" do not mix.
TEST_F(ControllerThreadsTest, FilesOfOneClassAreTheFilesOfItsThreads) {
  RecordUntilStop({Descriptor(FakeClsid(1), u"Amp"), Descriptor(FakeClsid(2), u"Amp c1")});
  const auto names = [&](const KCGenGUID& clsid) {
    // The null entry stands for what the caller's list already held; it is printed as an empty
    // name and has to stay in front.
    Files files{nullptr};
    controller_.GetPhysFiles(clsid, &files);
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file ? file->GetPath().filename().string() : "");
    return names;
  };
  // A file is named after its thread and channel: channel 1 of "Amp" gives "Amp c1.pbi" and
  // channel 2 of "Amp c1" gives "Amp c1 c2.pbi". Both names begin with "Amp c1", so matching by
  // prefix would mix the two classes.
  EXPECT_EQ(names(FakeClsid(1)), (std::vector<std::string>{"", "Amp c1.pbi"}));
  EXPECT_EQ(names(FakeClsid(2)), (std::vector<std::string>{"", "Amp c1 c2.pbi"}));
  EXPECT_EQ(names(FakeClsid(9)), std::vector<std::string>{""});
  controller_.PostStop();
}

TEST_F(ControllerThreadsTest, DestructionDeletesThreadsWithoutTellingThem) {
  fake::FakeDataGenerator plugin;
  {
    TestController controller;
    controller.Offer(FakeClsid(1), &plugin);
    controller.New(Descriptors(1), nullptr, DataFolder());
  }
  // Only Close tells the plug-in about the end; destroying the controller just releases it.
  EXPECT_EQ(plugin.Notifications(), std::vector<std::int32_t>{kPlgNotifyNew});
  EXPECT_EQ(plugin.References(), 0u);
}

// --- The wait for the last data ----------------------------------------------------------

using ControllerWaitTest = ControllerTest;

TEST_F(ControllerWaitTest, WithoutThreadsTheFirstTickFinishes) {
  FakeDialog dialog;
  int ticksAtFinish = 0;
  dialog.onFinish = [&] { ticksAtFinish = controller_.Ticks(); };

  EXPECT_TRUE(controller_.StartWaitForLastData(&dialog));
  ASSERT_TRUE(dialog.WaitForFinish());
  controller_.PostStop();  // waits for the finishing thread

  EXPECT_EQ(ticksAtFinish, 1);
  EXPECT_EQ(dialog.Updates(), 0);
  EXPECT_EQ(dialog.Finishes(), 1);
  EXPECT_FALSE(controller_.IsWaiting());
  controller_.Notify();  // a late tick
  EXPECT_EQ(dialog.Updates(), 0);
  EXPECT_EQ(dialog.Finishes(), 1);
}

// With no thread the tick ends the wait and starts the finishing thread; the destructor must
// wait for that thread, which otherwise uses the freed controller (AddressSanitizer). Each
// round gives the race another chance before the mend.
TEST_F(ControllerWaitTest, DestructionDuringTheTickThatEndsAWaitWaitsForTheFinishingThread) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    TickGate gate;
    FakeDialog dialog;
    auto controller = std::make_unique<ControllerDestroyedDuringATick>(&gate);
    controller->StartWaitForLastData(&dialog);
    // Makes sure that the tick is already inside Notify before the destruction starts; otherwise
    // the timer could be stopped before it ticked.
    ASSERT_TRUE(gate.WaitUntilHeld());

    controller.reset();

    // Read without waiting: once the destructor has returned, the wait must have ended completely.
    EXPECT_EQ(dialog.Finishes(), 1);
  }
}

TEST_F(ControllerWaitTest, ShowResultIsPassedBackWhileTicksAlreadyCome) {
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "shown" : "not shown");
    FakeDialog dialog(shown);
    bool finishedDuringShow = false;
    // Show does not return until Finish has come, so this passes only if the timer is started
    // before Show and ticks on another thread.
    dialog.onShow = [&] { finishedDuringShow = dialog.WaitForFinish(); };

    // The result is what Show returned. A dialog that was not shown does not stop the wait, which
    // still ends with Finish.
    EXPECT_EQ(controller_.StartWaitForLastData(&dialog), shown);

    EXPECT_TRUE(finishedDuringShow);
    // Waits for the finishing thread, so that IsWaiting is settled and nothing still runs when the
    // dialog goes out of scope.
    controller_.PostStop();
    EXPECT_EQ(dialog.Shows(), 1);
    EXPECT_EQ(dialog.Finishes(), 1);
    EXPECT_FALSE(controller_.IsWaiting());
  }
}

TEST_F(ControllerWaitTest, TransfersCompleteAtTheStartGetNoUpdate) {
  a_.complete = true;
  b_.complete = true;
  RecordUntilStop(Descriptors(2));
  // The transfers have to be complete before the wait starts, or the first tick could find one
  // open and send an update.
  ASSERT_TRUE(TransfersCompleteInTime(controller_));
  FakeDialog dialog;

  controller_.StartWaitForLastData(&dialog);
  ASSERT_TRUE(dialog.WaitForFinish());
  Files files;
  controller_.GetPhysFiles(&files);
  controller_.PostStop();

  EXPECT_EQ(dialog.Updates(), 0);
  EXPECT_EQ(dialog.Finishes(), 1);
  EXPECT_FALSE(controller_.IsWaiting());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) EXPECT_TRUE(IsSavedFile(file));
}

TEST_F(ControllerWaitTest, TransferCompletingAfterTheThirdTickGetsThreeUpdates) {
  RecordUntilStop(Descriptors(1));
  FakeDialog dialog;
  // The timer waits for this tick to end, so the next tick sees the completed transfer.
  dialog.onUpdate = [&](int updates) {
    // The hook runs on each update, but only the third one completes the transfer.
    if (updates != 3) return;
    a_.complete = true;
    TransfersCompleteInTime(controller_);
  };
  int ticksAtFinish = 0;
  dialog.onFinish = [&] { ticksAtFinish = controller_.Ticks(); };

  controller_.StartWaitForLastData(&dialog);
  ASSERT_TRUE(dialog.WaitForFinish());
  controller_.PostStop();

  // Ticks 1 to 3 find the transfer open and give one update each. Tick 4 finds it complete and
  // calls Finish without an update, hence three updates but four ticks.
  EXPECT_EQ(dialog.Updates(), 3);
  EXPECT_EQ(ticksAtFinish, 4);
  EXPECT_EQ(dialog.Finishes(), 1);
  EXPECT_FALSE(controller_.IsWaiting());
}

TEST_F(ControllerWaitTest, IncompleteTransfersGetOneUpdatePerTickUntilTheHostEndsTheWait) {
  RecordUntilStop(Descriptors(3));
  FakeDialog dialog;

  controller_.StartWaitForLastData(&dialog);
  ASSERT_TRUE(dialog.WaitForUpdates(5));
  // Must not return while a tick is still running, because the counts are compared right after it.
  controller_.FinishWaitForLastData();

  // The timer is stopped and no tick runs any more.
  EXPECT_EQ(dialog.Updates(), controller_.Ticks());
  // Finish tells the dialog that the data is complete; when the host ends the wait itself, the
  // call is not made.
  EXPECT_EQ(dialog.Finishes(), 0);
  EXPECT_FALSE(controller_.IsWaiting());
  Files files;
  controller_.GetPhysFiles(&files);
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) EXPECT_TRUE(IsSavedFile(file));
  const int updates = dialog.Updates();
  controller_.Notify();  // a late tick
  EXPECT_EQ(dialog.Updates(), updates);
}

TEST_F(ControllerWaitTest, FinishWithoutAWaitSavesEveryThreadsFiles) {
  RecordUntilStop(Descriptors(2));
  Files files;
  controller_.GetPhysFiles(&files);
  ASSERT_EQ(files.size(), 2u);
  // Shows that the files are not finished yet, so the check after FinishWaitForLastData proves
  // that this call saved them.
  for (const auto& file : files) ASSERT_FALSE(IsSavedFile(file));

  controller_.FinishWaitForLastData();

  for (const auto& file : files) EXPECT_TRUE(IsSavedFile(file));
  EXPECT_FALSE(controller_.IsWaiting());
}

TEST_F(ControllerWaitTest, TicksWhileTheWaitEndsFinishOnlyOnce) {
  a_.complete = true;
  b_.complete = true;
  RecordUntilStop(Descriptors(2));
  ASSERT_TRUE(TransfersCompleteInTime(controller_));
  controller_.SetWaitInterval(1);
  FakeDialog dialog;
  // Ticks that come before the finishing thread has even started; once only, so that a
  // second Finish is counted rather than recursed into.
  bool ticked = false;
  dialog.onFinish = [&] {
    // The exchange returns the old value: the first Finish gets false and goes on to tick, a
    // second one gets true and leaves.
    if (std::exchange(ticked, true)) return;
    // Enters the controller again from within its own call to Finish; a plain mutex held across
    // that call and also taken by Notify would block here for good.
    controller_.Notify();
    controller_.Notify();
  };

  controller_.StartWaitForLastData(&dialog);
  ASSERT_TRUE(dialog.WaitForFinish());
  controller_.PostStop();

  EXPECT_EQ(dialog.Finishes(), 1);
  EXPECT_EQ(dialog.Updates(), 0);
  EXPECT_FALSE(controller_.IsWaiting());
}

TEST_F(ControllerWaitTest, EachWaitFinishesOnce) {
  FakeDialog first;
  FakeDialog second;

  controller_.StartWaitForLastData(&first);
  ASSERT_TRUE(first.WaitForFinish());
  // The first Finish may come before the finishing thread is done, so this start can overlap the
  // end of the first wait.
  controller_.StartWaitForLastData(&second);  // waits for the first wait's end
  ASSERT_TRUE(second.WaitForFinish());
  controller_.PostStop();

  EXPECT_EQ(first.Finishes(), 1);
  EXPECT_EQ(second.Finishes(), 1);
  EXPECT_FALSE(controller_.IsWaiting());
}

// --- Against the real data generator test server ----------------------------------------

// Class index 0 of the data server is registered; each test sets the behaviour it needs.
class ControllerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoRegisterServer(ServerPath().c_str()), S_OK);
    server_ = std::make_unique<TestServer>(ServerPath());
    server_->Reset();
    std::filesystem::create_directories(DataFolder());
    controller_.SetPluginPath(PluginPath());
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, and then the server may not have been
    // made.
    if (server_ != nullptr) server_->Reset();
  }

  static std::string ServerPath() {
    return lum_test::TestServerPath(TestServerFileName(TestServerKind::kData)).string();
  }
  static KCGenGUID ServerClsid(std::uint8_t index) {
    return TestClassId(TestServerKind::kData, index);
  }
  std::u16string PluginPath() const { return (folders_.Path() / "plugins").u16string(); }
  std::u16string DataFolder() const { return (folders_.Path() / "data").u16string(); }
  std::filesystem::path SettingsFolder() const {
    // The folder is named after the version-independent ProgID of class 0, so it serves only the
    // tests that look at that class.
    return std::filesystem::path(PluginPath()) / TestIndependentProgId(TestServerKind::kData, 0);
  }

  lum_test::ComScope com_;
  lum_test::TempRegistry registry_;
  lum_test::TempDir folders_;
  // Declared before the controller, so the controller releases its plug-ins first.
  std::unique_ptr<TestServer> server_;
  KACPlgExternalDataGeneratorController controller_;
};

TEST_F(ControllerServerTest, ClassNoServerAnswersIsNeitherEnabledNorReachable) {
  ASSERT_EQ(RegisterTestClass(TestServerKind::kData, 5, "/nonexistent/server.so"), S_OK);
  // Two ways to be out of reach: class 5 is registered with a server file that does not exist, and
  // class 200 is not registered at all.
  for (const KCGenGUID& clsid : {ServerClsid(5), ServerClsid(200)}) {
    const std::u16string name = clsid.ToString();
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(controller_.GetStatus(clsid), Plg::eStatusError);
    EXPECT_FALSE(controller_.IsEnabled(clsid));
    EXPECT_FALSE(controller_.InvokeEventGeneratorSettings(clsid, true));
  }
}

TEST_F(ControllerServerTest, StatusIsAskedAfterTheSettingsAreLoadedFromThePluginsFolder) {
  server_->Configure(0, "status=1");

  EXPECT_EQ(controller_.GetStatus(ServerClsid(0)), Plg::eStatusNotReady);

  EXPECT_TRUE(std::filesystem::is_directory(SettingsFolder()));
  const std::vector<std::string> calls = server_->Calls(0);
  const std::string load = "LoadSettings(" + SettingsFolder().string() + ")";
  const auto loaded = std::find(calls.begin(), calls.end(), load);
  ASSERT_NE(loaded, calls.end());
  // The search starts at the LoadSettings entry, so a GetStatus that came only before it would not
  // count.
  EXPECT_NE(std::find(loaded, calls.end(), "GetStatus"), calls.end());
  EXPECT_TRUE(controller_.IsEnabled(ServerClsid(0)));
}

TEST_F(ControllerServerTest, SettingsAreSavedToThePluginsFolderOnlyWhenConfirmed) {
  struct Case {
    const char* behaviour;
    bool saved;
  };
  for (const Case& c : {Case{"", true}, Case{"fail=ShowSettingsDialog", false}}) {
    SCOPED_TRACE(c.behaviour);
    // Removes the saved.txt of the confirmed case, which would otherwise still be there when the
    // cancelled case looks for it.
    std::filesystem::remove_all(SettingsFolder());
    server_->Configure(0, c.behaviour);

    EXPECT_TRUE(controller_.InvokeEventGeneratorSettings(ServerClsid(0), true));

    EXPECT_TRUE(std::filesystem::is_directory(SettingsFolder()));
    EXPECT_EQ(std::filesystem::exists(SettingsFolder() / "saved.txt"), c.saved);
  }
}

TEST_F(ControllerServerTest, ScanAppendsTheInstalledDataGenerators) {
  // Class 0 is registered in SetUp, so three classes are installed in all.
  for (std::uint8_t index : {1, 2}) {
    ASSERT_EQ(RegisterTestClass(TestServerKind::kData, index, ServerPath().c_str()), S_OK);
  }
  std::vector<KACPlgPluginInfo> list(2);

  // Two entries that were there before plus three found; the new ones start at index 2.
  EXPECT_EQ(controller_.ScanForDevices(&list), 5u);

  ASSERT_EQ(list.size(), 5u);
  for (std::uint8_t index = 0; index < 3; ++index) {
    EXPECT_EQ(list[2 + index].GetClsid(), ServerClsid(index));
    EXPECT_EQ(list[2 + index].GetType(), Plg::ePluginTypeDataGenerator);
  }
}

// Stop follows Start at once; the samples come in the tail after the stop, during the wait.
TEST_F(ControllerServerTest, WholeRecordingLandsInSavedFiles) {
  ASSERT_EQ(RegisterTestClass(TestServerKind::kData, 1, ServerPath().c_str()), S_OK);
  server_->Configure(0, "display_name=Alpha; channel=1|100|A|B|C; tail_us=300000");
  server_->Configure(1,
                     "display_name=Beta; channel=1|50|D|E|F; channel=2|20|G|H|I; "
                     "tail_us=300000");
  std::vector<KACPlgPluginInfo> descriptors;
  ASSERT_EQ(controller_.ScanForDevices(&descriptors), 2u);
  FakeDialog dialog;

  ASSERT_TRUE(controller_.New(descriptors, nullptr, DataFolder()));
  ASSERT_TRUE(controller_.HasPlugins());
  controller_.PreStart();
  const KCGenTime start = KCGenTime::Now();
  controller_.Start(start);
  controller_.PostStart();
  EXPECT_TRUE(controller_.IsCollectingData());
  controller_.PreStop();
  controller_.Stop(KCGenTime::Now());
  EXPECT_TRUE(controller_.StartWaitForLastData(&dialog));
  ASSERT_TRUE(dialog.WaitForFinish());
  Files files;
  controller_.GetPhysFiles(&files);
  controller_.PostStop();
  controller_.PreClose();
  EXPECT_TRUE(controller_.Close());

  struct Expected {
    const char16_t* firstText;
    double rate;
  };
  // There is one file per channel, in the order of plug-ins and then of their channels: Alpha
  // gives one at rate 100, Beta two at 50 and 20.
  const Expected expected[] = {{u"A", 100.0}, {u"D", 50.0}, {u"G", 20.0}};
  ASSERT_EQ(files.size(), std::size(expected));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]->GetPath().string());
    KCPhyPhysfileReader reader;
    ASSERT_TRUE(reader.Load(files[i]->GetPath()));
    EXPECT_TRUE(reader.IsFinished());
    EXPECT_EQ(reader.GetField(KCPhyPhysfile::eFieldFirstText), expected[i].firstText);
    EXPECT_EQ(reader.GetSampleRate(), expected[i].rate);
    // The tail alone holds 0.3 s of samples; sample k has the value k.
    EXPECT_GE(reader.GetNrOfSamples(), static_cast<std::int64_t>(0.3 * expected[i].rate));
    // The least counts checked above are 30, 15 and 6 samples. Since the values count up from 0, a
    // lost, repeated or misplaced sample shows at its index, and ASSERT stops at the first one
    // instead of reporting all that follow.
    const std::vector<KCPhysfileSample>& samples = reader.GetSamples();
    for (std::size_t k = 0; k < samples.size(); ++k) {
      ASSERT_EQ(samples[k].GetValue(), static_cast<double>(k)) << "sample " << k;
    }
  }
  EXPECT_EQ(dialog.Finishes(), 1);
  // After Close the server must have no object left; a reference still held by a thread would show
  // here.
  EXPECT_EQ(server_->LiveObjects(), 0);
}

// A plug-in that fails PreStart gets no worker, so its transfer never completes.
TEST_F(ControllerServerTest, DestroyingTheControllerStopsAWaitThatNeverEnded) {
  server_->Configure(0, "fail=Notify:1");
  std::vector<KACPlgPluginInfo> descriptors;
  controller_.ScanForDevices(&descriptors);
  FakeDialog dialog;
  {
    // A controller of its own, destroyed at the end of the block while its wait is still open. The
    // fixture's controller lives on and is used afterwards to measure time.
    KACPlgExternalDataGeneratorController controller;
    controller.SetPluginPath(PluginPath());
    controller.New(descriptors, nullptr, DataFolder());
    controller.PreStart();
    controller.Start(KCGenTime::Now());
    controller.Stop(KCGenTime::Now());
    controller.StartWaitForLastData(&dialog);
    // Proves that the timer was running before the controller goes.
    ASSERT_TRUE(dialog.WaitForUpdates(1));
  }
  // Taken after the destruction, so updates made up to that point are allowed and only later ones
  // count as a surviving timer.
  const int updates = dialog.Updates();
  // A whole tick of another wait, in which a surviving timer would have ticked as well.
  FakeDialog clock;
  // This controller has no threads, so its first tick finishes the wait. Neither controller's
  // interval was changed, so that takes as long as a tick of the destroyed one.
  controller_.StartWaitForLastData(&clock);
  ASSERT_TRUE(clock.WaitForFinish());
  controller_.PostStop();

  EXPECT_EQ(dialog.Updates(), updates);
  // Destroying the controller ends the wait silently: the dialog is not told that it finished.
  EXPECT_EQ(dialog.Finishes(), 0);
  EXPECT_EQ(server_->LiveObjects(), 0);
}

}  // namespace
