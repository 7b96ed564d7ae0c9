// The event generator thread with its worker, against an in-process fake plug-in and a real
// message window that the test thread reads as the host would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "events/event_thread_probe.h"
#include "host/general/string_util.h"
#include "host/zrsfile/zrs_journal.h"
#include "host/zrsfile/zrs_reader.h"
#include "registry/plugin_utils.h"
#include "support/fake_wrappers.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "zrsfile/process_faults.h"

namespace {

namespace fs = std::filesystem;
using events_test::Event;
using events_test::EventThreadProbe;
using events_test::Item;
using events_test::LearningCodingScheme;

const KCGenGUID kClsid = [] {
  KCGenGUID guid;
  KCGenGUID::Parse(u"{0E5E0E5E-1111-4222-8333-444455556666}", &guid);
  return guid;
}();

// The codes that the plug-in receives for the host's steps.
std::vector<std::int32_t> PluginCodes(std::initializer_list<Plg::ENotification> steps) {
  // The fake records the codes a plug-in sees, which PluginCode derives from the host's steps, so
  // expected lists must pass through here before they are compared.
  std::vector<std::int32_t> codes;
  for (const Plg::ENotification step : steps)
    codes.push_back(KACPlgComWrapperBase::PluginCode(step));
  return codes;
}

// The order of a directory iteration is unspecified, so compare the result with a single entry or
// sort it first.
std::vector<fs::path> Entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  return entries;
}

// A failed read is reported but does not end the test; the caller then gets whatever the reader
// holds.
std::vector<ZRSEvent::Event> ReadRecords(const fs::path& file) {
  KCZRSZrsReader reader(file.u16string());
  EXPECT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  return reader.GetEvents();
}

class EventWorkerTest : public testing::Test {
 protected:
  // The members are built in the order of their declaration, so the folder, the fake and the
  // window exist before MakeThread uses them. The temporary folder follows in the body, still
  // before a PreStart needs it.
  EventWorkerTest() : window_(CreateMessageWindow()), thread_(MakeThread(TempFolder())) {
    fs::create_directory(TempFolder());
  }
  ~EventWorkerTest() override {
    // The gate opens first, because a worker held in a poll could not finish and destroying the
    // thread would wait for it. The window goes last, as the worker posts to it.
    plugin_.gate.Open();
    thread_.reset();
    DestroyWindow(window_);
  }

  fs::path TempFolder() const { return dir_.Path() / "temp"; }
  std::u16string PluginPath() const { return (dir_.Path() / "plugins").u16string(); }

  // Each thread made here talks to the same plugin_ and window_. The short poll interval keeps the
  // waits for several polls brief.
  std::unique_ptr<EventThreadProbe> MakeThread(const fs::path& tempFolder) {
    auto thread = std::make_unique<EventThreadProbe>(fake::Wrap(&plugin_), kClsid, u"Fake events",
                                                     tempFolder, window_);
    thread->SetPollInterval(2);
    return thread;
  }

  // New and PreStart: the worker polls from here on.
  void StartPolling() {
    // A failed ASSERT in a helper leaves only the helper, and the calling test goes on.
    ASSERT_TRUE(thread_->New(PluginPath()));
    ASSERT_TRUE(thread_->PreStart());
  }

  // The element request that the worker posts; fails the test when none comes.
  void ExpectRequest() {
    MSG message{};
    ASSERT_TRUE(events_test::WaitForMessage(window_, &message));
    // The number is written out and not taken from kElementRequestMessage, so a change of that
    // constant is noticed here.
    EXPECT_EQ(message.message, 1245u);
    EXPECT_EQ(message.wParam, static_cast<WPARAM>(thread_->GetThreadId()));
    EXPECT_EQ(message.lParam, 0);
    EXPECT_NE(thread_->GetThreadId(), 0u);
  }
  // Does not wait, so call it only after a poll or PostStop has settled what the worker does. A
  // message that is found is also removed.
  bool NoMessageQueued() {
    MSG message{};
    return PeekMessageW(&message, window_, 0, 0, PM_REMOVE) == FALSE;
  }

  // Until a poll that began after this call has been handled whole: its completion flag is
  // stored and a batch whose names were all known is mapped. One poll may be under way when
  // this is called, the next one begins after it and is mapped in its tick, and the one after
  // that begins once that tick has ended.
  void WaitForFreshPoll() { ASSERT_TRUE(plugin_.polls.WaitForPolls(plugin_.polls.Polls() + 2)); }

  // With the gate closed: lets the held poll hand over what is queued, and waits until the
  // next poll is held, by when a batch whose names were known has been mapped.
  void PassOnePoll() {
    // Close the gate and have one poll held before calling this. What the released poll brings was
    // queued or set beforehand, so the outcome does not hang on timing.
    plugin_.gate.ReleaseOne();
    ASSERT_TRUE(plugin_.gate.AwaitHeldPoll());
  }

  // What a crash would leave of the file now, as KCZRSZrsJournal::Recover makes it.
  std::vector<ZRSEvent::Event> RecoverNow() {
    // Recovery goes into a copy, so the journal stays in use by the running thread. The copy is
    // removed afterwards, which lets the next call use the same name.
    const fs::path copy = dir_.Path() / "recovered.zrs";
    std::u16string error;
    std::uint64_t count = 0;
    EXPECT_TRUE(KCZRSZrsJournal::Recover(thread_->GetPathZrs().u16string(), copy.u16string(),
                                         &count, &error))
        << kstringutil::ToUtf8(error);
    std::vector<ZRSEvent::Event> records = ReadRecords(copy);
    fs::remove(copy);
    return records;
  }

  // A coding scheme that knows the names of Event(u"Greet", u"Alice").
  void KnowGreetAlice() {
    // Gives Greet the id 100 and Alice 101. With both known, the worker maps these events without
    // a request, so a test need not answer one.
    LearningCodingScheme scheme;
    scheme.Learn(Event(u"Greet", u"Alice"));
    thread_->UpdateCssElements(scheme.firstNames, scheme.thirdNames, scheme.itemElements,
                               scheme.itemTexts);
  }

  void RecordOnAFullDisk() {
    KnowGreetAlice();
    // Closed before the worker starts, so that its very first poll is held and nothing is written
    // until the limit is in place.
    plugin_.gate.Close();
    StartPolling();
    ASSERT_TRUE(plugin_.gate.AwaitHeldPoll());
    const std::string journal = thread_->GetPathZrs().string();
    // Set only after PreStart has made the journal. The batch below has 500 comments of 1000
    // characters, far more than 4096 bytes can take.
    zrs_test::LimitFileSize(TempFolder(), 4096);

    const std::u16string comment(1000, u'c');
    std::vector<Plg::KACPluginEvent> large;
    for (int i = 0; i < 500; ++i) {
      large.push_back(Event(u"Greet", u"Alice", {}, i, Plg::ePluginEventTypePoint, comment));
    }
    plugin_.Queue(large);
    PassOnePoll();
    const std::string error = kstringutil::ToUtf8(thread_->GetWriteError());
    // rfind with position 0 matches only at the start, so this says that the error begins with the
    // journal's path.
    EXPECT_EQ(error.rfind(journal + ": ", 0), 0u) << error;
    EXPECT_GT(error.size(), journal.size() + 2) << "a reason follows the path";
    EXPECT_EQ(thread_->GetEventRecords().size(), large.size()) << "kept for the next pass";
    // Nothing of the failed pass may be recoverable: a part of it on disk would appear twice once
    // the kept records are written again.
    EXPECT_TRUE(RecoverNow().empty());

    zrs_test::LiftFileSizeLimit();
    // Time 500 continues the 0 to 499 of the waiting batch. Each record's time then equals its
    // index in the file, which proves order, completeness and no repeats in one loop.
    plugin_.Queue({Event(u"Greet", u"Alice", {}, 500)});
    PassOnePoll();
    // With room again, one pass writes the waiting records together with the new one and empties
    // the memory.
    EXPECT_TRUE(thread_->GetEventRecords().empty());
    plugin_.gate.Open();
    EXPECT_TRUE(thread_->PostStop());
    EXPECT_EQ(kstringutil::ToUtf8(thread_->GetWriteError()), error) << "the first failure stays";
    const std::vector<ZRSEvent::Event> records = ReadRecords(thread_->GetPathZrs());
    ASSERT_EQ(records.size(), large.size() + 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].timeOffset.GetMicroseconds(), static_cast<std::int64_t>(i));
    }
  }

  // plugin_ and window_ are declared before thread_, which uses both from its construction on.
  lum_test::TempRegistry registry_;
  lum_test::TempDir dir_;
  fake::FakeEventGenerator plugin_;
  HWND window_;
  std::unique_ptr<EventThreadProbe> thread_;
};

TEST_F(EventWorkerTest, ARecordingTellsThePluginEachStepAndWritesTheFile) {
  const KCGenTime start = KCGenTime::FromMicroseconds(1'700'000'000'000'000);
  const KCGenTime stop = start + KCGenTimeDiff(90'000'000);
  LearningCodingScheme scheme;
  // Both names are taught beforehand because no one reads the window in this test, and a request
  // would leave the batch waiting.
  scheme.Learn(Event(u"Greet", u"Alice"));
  thread_->UpdateCssElements(scheme.firstNames, scheme.thirdNames, scheme.itemElements,
                             scheme.itemTexts);

  EXPECT_TRUE(thread_->GetPathZrs().empty());
  ASSERT_TRUE(thread_->New(PluginPath()));
  ASSERT_TRUE(thread_->PreStart());
  EXPECT_TRUE(thread_->IsRunning());
  EXPECT_TRUE(thread_->Start(start));
  EXPECT_TRUE(thread_->PostStart());
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 5), Event(u"Greet", u"Alice", {}, 10)});
  // The events must be polled and mapped before the stop steps begin, or the count of two below
  // would depend on timing.
  WaitForFreshPoll();
  EXPECT_TRUE(thread_->PreStop());
  EXPECT_TRUE(thread_->Stop(stop));
  EXPECT_TRUE(thread_->IsRunning()) << "the worker polls until PostStop";
  EXPECT_TRUE(thread_->PostStop());
  EXPECT_FALSE(thread_->IsRunning());
  EXPECT_TRUE(thread_->PreClose());
  EXPECT_TRUE(thread_->Close());

  // One code for each of the nine steps and in their order, so a step that is left out, sent twice
  // or moved breaks the comparison.
  EXPECT_EQ(plugin_.Notifications(),
            PluginCodes({Plg::eNotifyNew, Plg::eNotifyPreStart, Plg::eNotifyStart,
                         Plg::eNotifyPostStart, Plg::eNotifyPreStop, Plg::eNotifyStop,
                         Plg::eNotifyPostStop, Plg::eNotifyPreClose, Plg::eNotifyClose}));
  const std::u16string dataFolder = KACPlgUtils::MakePluginPath(PluginPath(), kClsid);
  EXPECT_EQ(plugin_.LastFolder(), dataFolder);
  EXPECT_TRUE(fs::is_directory(fs::path(dataFolder)));
  EXPECT_EQ(thread_->GetPathZrs(), TempFolder() / "~Plugin.zrs");
  KCZRSZrsReader reader(thread_->GetPathZrs().u16string());
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ(reader.GetStartTime(), start);
  EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 90'000'000) << "stop minus start";
  ASSERT_EQ(reader.GetEvents().size(), 2u);
  EXPECT_EQ(reader.GetEvents()[1].timeOffset.GetMicroseconds(), 10);
  EXPECT_EQ(thread_->GetPluginName(), u"Fake events");
  EXPECT_EQ(thread_->GetpluginClsid(), kClsid);
}

// Which plug-in call fails, and what each lifecycle step then reports.
struct StepCase {
  const char* name;
  const char* failing;  // method of the fake; null: none
  // The results stand in the order in which the steps are called, so a row of kStepCases reads
  // from New to Close.
  bool newResult, preStart, start, postStart, preStop, stop, postStop, preClose, close;
};

// A failure stays with its own step: when Start fails, only start is false and PostStart onwards
// still succeed. In the notify row New reports true all the same, while PreStart fails and with it
// the worker.
const StepCase kStepCases[] = {
    {"nothing_fails", nullptr, true, true, true, true, true, true, true, true, true},
    {"set_mode_is_ignored", "SetMode", true, true, true, true, true, true, true, true, true},
    {"load_settings", "LoadSettings", false, true, true, true, true, true, true, true, true},
    {"start", "Start", true, true, false, true, true, true, true, true, true},
    {"stop", "Stop", true, true, true, true, true, false, true, true, true},
    // PreStart fails, so no worker runs and PostStop only writes the file.
    {"notify", "Notify", true, false, false, false, false, false, true, false, false},
};

class EventStepTest : public EventWorkerTest, public testing::WithParamInterface<StepCase> {};

TEST_P(EventStepTest, ReportsThePluginsFailureAndGoesOn) {
  const StepCase& c = GetParam();
  // Set before New, so the method fails from its first call on.
  if (c.failing != nullptr) plugin_.Fail(c.failing);
  const KCGenTime start = KCGenTime::FromMicroseconds(5'000'000);

  // The steps are checked with EXPECT and each one is called whatever the one before gave, since
  // the later columns describe how the thread goes on after a failure.
  EXPECT_EQ(thread_->New(PluginPath()), c.newResult);
  EXPECT_EQ(thread_->PreStart(), c.preStart);
  EXPECT_EQ(thread_->IsRunning(), c.preStart);
  EXPECT_EQ(thread_->Start(start), c.start);
  EXPECT_EQ(thread_->PostStart(), c.postStart);
  EXPECT_EQ(thread_->PreStop(), c.preStop);
  EXPECT_EQ(thread_->Stop(start + KCGenTimeDiff(7)), c.stop);
  EXPECT_EQ(thread_->PostStop(), c.postStop);
  EXPECT_EQ(thread_->PreClose(), c.preClose);
  EXPECT_EQ(thread_->Close(), c.close);

  const std::vector<std::string> calls = plugin_.Calls();
  const auto called = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(called("SetMode(1)"));
  EXPECT_TRUE(called("LoadSettings"));
  // Start depends on its notification and is skipped when that fails. Stop does not, so a plug-in
  // is stopped even then.
  EXPECT_EQ(called("Start"), c.failing == nullptr || std::string(c.failing) != "Notify")
      << "a plug-in that fails the start notification is not started";
  EXPECT_TRUE(called("Stop")) << "a plug-in is stopped whatever the notification gave";
  // A PreStart that failed must leave the state at idle; at polling it would claim a worker that
  // does not run.
  if (!c.preStart) {
    EXPECT_EQ(thread_->GetMappingState(), EventThreadProbe::eMappingIdle);
  }
  KCZRSZrsReader reader(thread_->GetPathZrs().u16string());
  // PostStop writes a readable file in every row, the one without a worker included, with the
  // start time and the 7 microseconds up to the stop.
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ(reader.GetStartTime(), start) << "the times are kept when the plug-in fails";
  EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventStepTest, testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventWorkerTest, ShowPluginWindowSendsShowOrHide) {
  EXPECT_TRUE(thread_->ShowPluginWindow(true));
  EXPECT_TRUE(thread_->ShowPluginWindow(false));
  // Both notifications go out without New or PreStart, so the window can be shown outside a
  // recording.
  EXPECT_EQ(plugin_.Notifications(), PluginCodes({Plg::eNotifyShowWindow, Plg::eNotifyHideWindow}));

  plugin_.Fail("Notify");
  EXPECT_FALSE(thread_->ShowPluginWindow(true));
}

TEST_F(EventWorkerTest, ShowPluginWindowRefusesAnInvalidWrapper) {
  // A wrapper around a null plug-in is not valid, and showing and hiding must both return false
  // instead of calling into it.
  EventThreadProbe invalid(std::make_shared<KACPlgComWrapperEeg>(nullptr), kClsid, u"Invalid",
                           TempFolder(), window_);
  EXPECT_FALSE(invalid.ShowPluginWindow(true));
  EXPECT_FALSE(invalid.ShowPluginWindow(false));
}

TEST_F(EventWorkerTest, AMissingNameAsksTheHostOnceAndMapsItsAnswer) {
  // The plug-in reports completion from the first poll, so the false further down can only come
  // from the batch that still waits for elements.
  plugin_.complete = true;
  StartPolling();
  const std::vector<Plg::KACPluginEvent> batch = {
      Event(u"Greet", u"Alice", {Item(Plg::eItemTypePlain, u"Hand", 0, u"left")}, 100),
      Event(u"Leave", u"Bob", {Item(Plg::eItemTypeValue, u"Speed", 2.5)}, 200)};
  plugin_.Queue(batch);

  ExpectRequest();
  EXPECT_EQ(thread_->GetMappingState(), EventThreadProbe::eMappingAwaitingElements);
  EXPECT_FALSE(thread_->IsTransferComplete()) << "a batch waits for elements";
  // Not polled before the answer: it must come after the first batch.
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 300)});
  // The vector starts with three blank events. GetBufferedEvents adds the two waiting ones behind
  // them and returns the new size, 3 + 2 = 5.
  std::vector<Plg::KACPluginEvent> seen(3);
  EXPECT_EQ(thread_->GetBufferedEvents(&seen), 5u);
  EXPECT_EQ(std::vector<Plg::KACPluginEvent>(seen.begin() + 3, seen.end()), batch);

  LearningCodingScheme scheme;
  // Answer reads the waiting batch, learns its names and hands the elements back, which makes the
  // batch ready to be mapped.
  scheme.Answer(*thread_);
  WaitForFreshPoll();
  EXPECT_TRUE(thread_->IsTransferComplete());
  EXPECT_TRUE(NoMessageQueued()) << "the second batch's names were all known";
  std::vector<Plg::KACPluginEvent> left;
  // An empty vector and a result of 0 show that the mapped batch has left the buffer.
  EXPECT_EQ(thread_->GetBufferedEvents(&left), 0u);
  ASSERT_TRUE(thread_->PostStop());

  const std::vector<ZRSEvent::Event> records = ReadRecords(thread_->GetPathZrs());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].firstElement, LearningCodingScheme::IdOf(scheme.firstNames, u"Greet"));
  EXPECT_EQ(records[0].details.thirdElement,
            LearningCodingScheme::IdOf(scheme.thirdNames, u"Alice"));
  EXPECT_EQ(records[0].details.itemElements,
            std::vector<std::int32_t>{scheme.Find(u"Hand", u"left")});
  EXPECT_EQ(records[1].details.itemValues,
            (std::map<std::int32_t, double>{{scheme.Find(u"Speed", u""), 2.5}}));
  // The event queued during the wait comes last, so polling went on only after the first batch was
  // settled.
  EXPECT_EQ(records[2].timeOffset.GetMicroseconds(), 300);
}

// The file names exactly the elements its events name, those the host added on a request
// during the recording included; the first pass's names are on disk with its events.
TEST_F(EventWorkerTest, TheFileCarriesTheNamesOfWhatItsEventsName) {
  // Ids 9 and 21 are known but no event uses them, so they must not reach the file. Element 24
  // only points on to "Volume", and 30 has no text of its own.
  thread_->UpdateCssElements({{1, u"Greet"}, {9, u"Unused"}}, {{10, u"Alice"}},
                             {{20, u"Hand"}, {21, u"Hand"}, {24, u"Loud"}, {30, u"Volume"}},
                             {{20, u"left"}, {21, u"right"}, {24, u"Volume"}});
  StartPolling();
  plugin_.Queue({Event(u"Greet", u"Alice",
                       {Item(Plg::eItemTypePlain, u"Hand", 0, u"left"),
                        Item(Plg::eItemTypeValueByText, u"Loud", 3.5, u"Volume")})});
  WaitForFreshPoll();
  const std::string names = "SELECT kind, element, name FROM elements ORDER BY kind, element";
  // Queried while the worker still runs: the names are written together with the events and not
  // left for PostStop. The value of 3.5 belongs to 30, so 24 is not listed.
  EXPECT_EQ(lum_test::QueryRows(thread_->GetPathZrs(), names),
            (std::vector<std::string>{"first|1|Greet", "item|20|Hand", "item|30|Volume",
                                      "third|10|Alice"}));

  plugin_.Queue({Event(u"Wave", u"Bob", {Item(Plg::eItemTypeValue, u"Speed", 2.5)})});
  ExpectRequest();
  // Only the new elements are passed. Those from the first call stay, as the expected names below
  // hold both sets.
  thread_->UpdateCssElements({{2, u"Wave"}}, {{11, u"Bob"}}, {{22, u"Speed"}}, {{22, u""}});
  WaitForFreshPoll();
  ASSERT_TRUE(thread_->PostStop());

  KCZRSZrsReader reader(thread_->GetPathZrs().u16string());
  ASSERT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  ASSERT_EQ(reader.GetEvents().size(), 2u);
  ZRSEvent::ElementNames expected;
  expected.firstNames = {{1, u"Greet"}, {2, u"Wave"}};
  expected.thirdNames = {{10, u"Alice"}, {11, u"Bob"}};
  // 22 was given an empty text and 30 no text at all, and the file has to keep the two apart from
  // the "left" of 20.
  expected.items = {{20, {u"Hand", u"left"}}, {22, {u"Speed", u""}}, {30, {u"Volume", {}}}};
  EXPECT_EQ(reader.GetElementNames(), expected);
}

// What the host answers before the first request already serves every batch.
// Only the item is new, by its name or by its text alone (its name known from an earlier
// batch): the host is asked all the same, and its answer maps the item.
class AnItemTheSchemeLacks : public EventWorkerTest, public testing::WithParamInterface<bool> {};

TEST_P(AnItemTheSchemeLacks, AloneAsksTheHost) {
  LearningCodingScheme scheme;
  std::vector<Plg::KACPluginEventItem> known;
  if (GetParam()) known.push_back(Item(Plg::eItemTypePlain, u"Hand", 0, u"left"));
  scheme.Learn(Event(u"Greet", u"Alice", known));
  thread_->UpdateCssElements(scheme.firstNames, scheme.thirdNames, scheme.itemElements,
                             scheme.itemTexts);
  StartPolling();
  plugin_.Queue({Event(u"Greet", u"Alice", {Item(Plg::eItemTypePlain, u"Hand", 0, u"up")})});

  ExpectRequest();
  scheme.Answer(*thread_);
  WaitForFreshPoll();
  ASSERT_TRUE(thread_->PostStop());
  const std::vector<ZRSEvent::Event> records = ReadRecords(thread_->GetPathZrs());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].details.itemElements,
            std::vector<std::int32_t>{scheme.Find(u"Hand", u"up")});
}

INSTANTIATE_TEST_SUITE_P(NameKnownOrNot, AnItemTheSchemeLacks, testing::Bool(),
                         [](const auto& info) { return info.param ? "new_text" : "new_name"; });

TEST_F(EventWorkerTest, NamesCompareExactlyWhenDecidingToAsk) {
  LearningCodingScheme scheme;
  scheme.Learn(Event(u"Greet", u"Alice"));
  thread_->UpdateCssElements(scheme.firstNames, scheme.thirdNames, scheme.itemElements,
                             scheme.itemTexts);
  StartPolling();
  // The trailing blank makes this a different name, so the host is asked although "Greet" is
  // known. After the answer both forms are known, yet "greet" in lower case asks again.
  plugin_.Queue({Event(u"Greet ", u"Alice")});
  ExpectRequest();
  scheme.Answer(*thread_);
  WaitForFreshPoll();
  plugin_.Queue({Event(u"greet", u"Alice")});
  ExpectRequest();
}

TEST_F(EventWorkerTest, IsTransferCompleteFollowsTheLastPollAndTheState) {
  plugin_.complete = true;
  EXPECT_FALSE(thread_->IsTransferComplete()) << "before the first poll";
  StartPolling();
  WaitForFreshPoll();
  EXPECT_TRUE(thread_->IsTransferComplete());

  // The flag follows the latest poll and is not latched, so a plug-in that finds more to send
  // turns it back to false.
  plugin_.complete = false;
  WaitForFreshPoll();
  EXPECT_FALSE(thread_->IsTransferComplete()) << "the last poll said more will come";

  plugin_.complete = true;
  plugin_.Queue({Event(u"Unknown", u"Names")});
  ExpectRequest();
  EXPECT_FALSE(thread_->IsTransferComplete()) << "awaiting elements";
  // A temporary scheme is enough for a single answer, as the thread keeps the elements it is
  // given.
  LearningCodingScheme().Answer(*thread_);
  WaitForFreshPoll();
  EXPECT_TRUE(thread_->IsTransferComplete());
}

TEST_F(EventWorkerTest, AFailedPollCountsAsIncomplete) {
  plugin_.complete = true;
  StartPolling();
  WaitForFreshPoll();
  ASSERT_TRUE(thread_->IsTransferComplete());
  // The fake still has complete set to true, so the false below comes from the failed call and not
  // from what the plug-in reports.
  plugin_.Fail("GetEvents");
  WaitForFreshPoll();
  EXPECT_FALSE(thread_->IsTransferComplete());
}

TEST_F(EventWorkerTest, UpdateCssElementsKeepsKnownIdsAndAlwaysReadiesMapping) {
  const events_test::ElementMap none;
  // Empty maps are a valid answer: a host that knows none of the names still releases the waiting
  // batch, whose unknown names are then mapped to -1.
  EXPECT_TRUE(thread_->UpdateCssElements(none, none, none, none));
  EXPECT_EQ(thread_->GetMappingState(), EventThreadProbe::eMappingReadyToInsert);
  EXPECT_TRUE(thread_->UpdateCssElements({{1, u"Old"}}, {{1, u"T"}}, none, none));
  // Id 1 is already taken by "Old", so of this map only id 2 is added.
  EXPECT_TRUE(thread_->UpdateCssElements({{1, u"New"}, {2, u"New"}}, none, none, none));

  StartPolling();
  EXPECT_EQ(thread_->GetMappingState(), EventThreadProbe::eMappingPolling) << "set by PreStart";
  // Had id 1 been renamed, "Old" would be unknown and cause a request, and "New" would be found
  // under 1 instead of 2.
  plugin_.Queue({Event(u"Old", u"T"), Event(u"New", u"T")});
  WaitForFreshPoll();
  ASSERT_TRUE(thread_->PostStop());
  EXPECT_TRUE(NoMessageQueued());

  const std::vector<ZRSEvent::Event> records = ReadRecords(thread_->GetPathZrs());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].firstElement, 1);
  EXPECT_EQ(records[1].firstElement, 2) << "id 1 kept its first name";
}

TEST_F(EventWorkerTest, ASecondRecordingKeepsTheElementsAndStartsWithoutRecords) {
  LearningCodingScheme scheme;
  StartPolling();
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 1)});
  ExpectRequest();
  scheme.Answer(*thread_);
  WaitForFreshPoll();
  ASSERT_TRUE(thread_->PostStop());
  // Copied now, because the next PreStart gives the thread a new path.
  const fs::path first = thread_->GetPathZrs();

  StartPolling();
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 2)});
  WaitForFreshPoll();
  ASSERT_TRUE(thread_->PostStop());

  EXPECT_TRUE(NoMessageQueued()) << "the names were learned in the first recording";
  EXPECT_EQ(first, TempFolder() / "~Plugin.zrs");
  // The first recording's file still has the plain name, so the second one gets a number and
  // leaves the first untouched.
  EXPECT_EQ(thread_->GetPathZrs(), TempFolder() / "~Plugin (2).zrs");
  ASSERT_EQ(ReadRecords(first).size(), 1u);
  const std::vector<ZRSEvent::Event> second = ReadRecords(thread_->GetPathZrs());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].timeOffset.GetMicroseconds(), 2);
}

// A host that stops as soon as IsTransferComplete is true: the last poll brings a batch and
// the completion flag at once, and the flag must not be seen before the batch is mapped. The
// gate puts every round at the same start; the host's loop then races the worker's handling
// of the poll, as a real host does.
TEST_F(EventWorkerTest, CompletionIsNeverSeenBeforeTheBatchThatCameWithIt) {
  constexpr int kRounds = 100;
  KnowGreetAlice();
  plugin_.gate.Close();
  StartPolling();
  ASSERT_TRUE(plugin_.gate.AwaitHeldPoll());
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    // The poll before this one reported no completion and the next is held at the gate, so each
    // round starts from a flag that is false.
    ASSERT_FALSE(thread_->IsTransferComplete());
    // The batch and the flag are both set while the poll is held, so the released poll delivers
    // them together.
    plugin_.Queue({Event(u"Greet", u"Alice", {}, round)});
    plugin_.complete = true;
    plugin_.gate.ReleaseOne();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Asks without a pause, since a sleep would give the worker time to finish and hide a flag
    // that is set too early.
    while (!thread_->IsTransferComplete()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    // The count covers the whole recording with one event a round, so it equals the round number
    // as soon as the batch is mapped.
    ASSERT_EQ(thread_->GetEventCount(), static_cast<std::uint64_t>(round))
        << "complete before its batch was mapped";
    // One poll without events and without completion, handled whole before the next round.
    ASSERT_TRUE(plugin_.gate.AwaitHeldPoll());
    // Changed only after the next poll is held, so the poll that completed the round is not
    // affected.
    plugin_.complete = false;
    PassOnePoll();
  }
  // The gate must open before PostStop, which waits for a worker that would otherwise stay held in
  // its poll.
  plugin_.gate.Open();
  ASSERT_TRUE(thread_->PostStop());
  EXPECT_EQ(ReadRecords(thread_->GetPathZrs()).size(), static_cast<std::size_t>(kRounds));
}

// The journal is the file from PreStart on: what is mapped is on disk, and only there, at the
// next poll; PostStop completes it in place.
TEST_F(EventWorkerTest, MappedEventsAreInTheJournalAndNotInMemory) {
  const KCGenTime start = KCGenTime::FromMicroseconds(1'700'000'000'000'000);
  KnowGreetAlice();
  plugin_.gate.Close();
  StartPolling();
  const fs::path journal = thread_->GetPathZrs();
  EXPECT_EQ(journal, TempFolder() / "~Plugin.zrs") << "named by PreStart";
  ASSERT_TRUE(thread_->Start(start));
  ASSERT_TRUE(plugin_.gate.AwaitHeldPoll());

  plugin_.Queue({Event(u"Greet", u"Alice", {}, 1), Event(u"Greet", u"Alice", {}, 2)});
  PassOnePoll();
  // Empty records together with a count of 2 mean that the events were written out and not lost;
  // RecoverNow then reads them from the disk.
  EXPECT_TRUE(thread_->GetEventRecords().empty()) << "mapped records left in memory";
  EXPECT_EQ(thread_->GetEventCount(), 2u);
  const std::vector<ZRSEvent::Event> recovered = RecoverNow();
  ASSERT_EQ(recovered.size(), 2u) << "not on disk before PostStop";
  EXPECT_EQ(recovered[1].timeOffset.GetMicroseconds(), 2);

  plugin_.Queue({Event(u"Greet", u"Alice", {}, 3)});
  PassOnePoll();
  // Two from the first pass and one from the second: each pass adds to the journal and does not
  // replace it.
  EXPECT_EQ(RecoverNow().size(), 3u);
  plugin_.gate.Open();
  ASSERT_TRUE(thread_->Stop(start + KCGenTimeDiff(5'000'000)));
  ASSERT_TRUE(thread_->PostStop());
  EXPECT_TRUE(thread_->GetWriteError().empty()) << kstringutil::ToUtf8(thread_->GetWriteError());

  EXPECT_EQ(thread_->GetPathZrs(), journal) << "completed in place";
  KCZRSZrsReader reader(journal.u16string());
  ASSERT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  EXPECT_EQ(reader.GetStartTime(), start);
  EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 5'000'000);
  EXPECT_EQ(reader.GetEvents().size(), 3u);
  // A single entry shows that completing the file also closed the database and merged its log.
  EXPECT_EQ(Entries(TempFolder()), std::vector<fs::path>{journal}) << "no -wal or -shm left";

  // A second PostStop has nothing left to write and names a file of its own for it.
  ASSERT_TRUE(thread_->PostStop());
  EXPECT_EQ(thread_->GetPathZrs(), TempFolder() / "~Plugin (2).zrs");
  EXPECT_TRUE(ReadRecords(thread_->GetPathZrs()).empty());
  EXPECT_EQ(ReadRecords(journal).size(), 3u);
}

// Ticks come only when the test posts them: a batch whose names are known is in the journal
// when the tick of its poll ends, and what the plug-in held at its stop when Stop returns.
TEST_F(EventWorkerTest, EventsAreJournaledAtTheirPollAndAtTheStop) {
  const KCGenTime start = KCGenTime::FromMicroseconds(1'700'000'000'000'000);
  KnowGreetAlice();
  thread_->SetPollInterval(3'600'000);
  StartPolling();
  ASSERT_TRUE(thread_->Start(start));
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 1), Event(u"Greet", u"Alice", {}, 2)});
  thread_->PostNotification(KCGenThread::eNotificationTimeout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Counted as they are mapped, journaled right after: the journal is what must hold them.
  while (RecoverNow().size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "not journaled in the tick of its poll";
  }
  EXPECT_EQ(thread_->GetEventCount(), 2u);

  plugin_.Queue({Event(u"Greet", u"Alice", {}, 3)});
  ASSERT_TRUE(thread_->Stop(start + KCGenTimeDiff(5'000'000)));
  EXPECT_EQ(thread_->GetEventCount(), 3u);
  EXPECT_EQ(RecoverNow().size(), 3u) << "held at the stop, not in the journal when Stop returned";
  EXPECT_EQ(plugin_.polls.Polls(), 2);
  ASSERT_TRUE(thread_->PostStop());
  EXPECT_EQ(ReadRecords(thread_->GetPathZrs()).size(), 3u);
}

// The host stops before the tick that would have mapped a batch that its answer readied.
TEST_F(EventWorkerTest, PostStopMapsABatchThatWasReady) {
  plugin_.gate.Close();
  StartPolling();
  ASSERT_TRUE(plugin_.gate.AwaitHeldPoll());
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 7)});
  thread_->SetPollInterval(600'000);  // the next tick comes long after PostStop
  plugin_.gate.ReleaseOne();
  ExpectRequest();
  LearningCodingScheme().Answer(*thread_);
  ASSERT_EQ(thread_->GetMappingState(), EventThreadProbe::eMappingReadyToInsert);

  ASSERT_TRUE(thread_->PostStop());
  const std::vector<ZRSEvent::Event> records = ReadRecords(thread_->GetPathZrs());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].timeOffset.GetMicroseconds(), 7);
}

// The last records miss the file (here another writer took the place of the first): the file
// is completed with what reached it, and PostStop tells that records were left out.
TEST_F(EventWorkerTest, PostStopFailsWhenTheLastRecordsMissTheFile) {
  KnowGreetAlice();
  plugin_.gate.Close();
  StartPolling();
  ASSERT_TRUE(plugin_.gate.AwaitHeldPoll());
  lum_test::ExecuteSql(thread_->GetPathZrs(),
                       "INSERT INTO events VALUES (0, 0, 1, 2, 1, 'other', 0);");
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 7)});
  PassOnePoll();
  EXPECT_EQ(thread_->GetEventRecords().size(), 1u);
  plugin_.gate.Open();
  EXPECT_FALSE(thread_->PostStop());
  EXPECT_FALSE(thread_->GetWriteError().empty());
  EXPECT_EQ(ReadRecords(thread_->GetPathZrs()).size(), 1u) << "the other writer's only";
}

// Records that the journal missed go into the file of a second PostStop with the names of
// their elements, also of those that the journal already had names for.
TEST_F(EventWorkerTest, RecordsLeftForANewFileKeepTheirNames) {
  KnowGreetAlice();
  plugin_.gate.Close();
  StartPolling();
  ASSERT_TRUE(plugin_.gate.AwaitHeldPoll());
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 1)});
  PassOnePoll();
  ASSERT_TRUE(thread_->GetEventRecords().empty()) << "the first pass is in the journal";
  lum_test::ExecuteSql(thread_->GetPathZrs(),
                       "INSERT INTO events VALUES (1, 0, 1, 2, 1, 'other', 0);");
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 2)});
  PassOnePoll();
  plugin_.gate.Open();
  EXPECT_FALSE(thread_->PostStop());

  ASSERT_TRUE(thread_->PostStop());
  EXPECT_EQ(thread_->GetPathZrs(), TempFolder() / "~Plugin (2).zrs");
  KCZRSZrsReader reader(thread_->GetPathZrs().u16string());
  ASSERT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  ASSERT_EQ(reader.GetEvents().size(), 1u);
  ZRSEvent::ElementNames expected;
  expected.firstNames = {{100, u"Greet"}};
  expected.thirdNames = {{101, u"Alice"}};
  EXPECT_EQ(reader.GetElementNames(), expected);
}

// A plug-in that delivers nothing still moves the journal's time of the last write on, which
// a recovered file takes for the end of the recording.
TEST_F(EventWorkerTest, AQuietPluginsJournalStaysCurrent) {
  StartPolling();
  ASSERT_TRUE(thread_->Start(KCGenTime::Now()));
  const auto lastWrite = [&] {
    return lum_test::QueryRows(thread_->GetPathZrs(), "SELECT last_write_us FROM journal");
  };
  const auto atStart = lastWrite();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lastWrite() == atStart) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A full disk, as a file size limit in a child process of its own: the passes that fail keep
// their records, the failure is reported, and the records reach the file once there is room.
TEST_F(EventWorkerTest, RecordsWaitInMemoryWhileTheDiskIsFull) {
  // In this style the child runs the test binary afresh instead of going on from a bare fork, and
  // the file size limit ends with that process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child do not reach the parent by themselves, so the exit code
  // carries them. _Exit skips destructors and does not flush, hence the flush of stdout before it.
  EXPECT_EXIT(
      {
        RecordOnAFullDisk();
        std::fflush(stdout);
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(EventWorkerTest, OtherNotificationCodesLeaveTheWorkerWaiting) {
  StartPolling();
  // None of these codes may end the worker or be taken for a stop. The polls that WaitForFreshPoll
  // counts afterwards prove that it still runs.
  thread_->PostNotification(5);
  thread_->PostNotification(KCGenThread::eNotificationRun);
  thread_->PostNotification(0);
  WaitForFreshPoll();
  EXPECT_TRUE(thread_->IsRunning());
  EXPECT_TRUE(thread_->PostStop());
  EXPECT_FALSE(thread_->IsRunning());
}

TEST_F(EventWorkerTest, PostStopWithoutAWorkerWritesAnEmptyFile) {
  // Without PreStart there is no journal to complete, so PostStop writes a whole file, with zero
  // start time and duration because Start and Stop were not called either.
  ASSERT_TRUE(thread_->PostStop());
  EXPECT_TRUE(plugin_.Notifications().empty()) << "no worker, so no post-stop notification";
  KCZRSZrsReader reader(thread_->GetPathZrs().u16string());
  ASSERT_TRUE(reader.Read());
  EXPECT_TRUE(reader.GetEvents().empty());
  EXPECT_EQ(reader.GetStartTime().GetMicroseconds(), 0);
  EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 0);
}

TEST_F(EventWorkerTest, DestroyingARunningThreadEndsItsWorker) {
  StartPolling();
  // At least one poll must have begun, so that the destructor meets a working thread and not one
  // that is just starting.
  ASSERT_TRUE(plugin_.polls.WaitForPolls(1));
  const fs::path journal = thread_->GetPathZrs();
  thread_.reset();
  EXPECT_EQ(plugin_.Notifications(), PluginCodes({Plg::eNotifyNew, Plg::eNotifyPreStart}))
      << "the plug-in is not told of a stop";
  // The journal table still has its row because nothing completed the file, so the recording can
  // be recovered from it later.
  EXPECT_EQ(lum_test::QueryRows(journal, "SELECT count(*) FROM journal"),
            std::vector<std::string>{"1"})
      << "the journal stays";
}

// The journal cannot be opened, but the whole file can be written: the records wait in memory
// and PostStop writes them into the file that PreStart named.
TEST_F(EventWorkerTest, WithoutAJournalTheRecordsAreWrittenWholeAtPostStop) {
  // A directory under the log's name keeps SQLite from opening a log there. The file itself can
  // still be written, which is what PostStop falls back on.
  fs::create_directory(TempFolder() / "~Plugin.zrs-wal");  // where SQLite would put the log
  KnowGreetAlice();
  StartPolling();
  const fs::path path = TempFolder() / "~Plugin.zrs";
  // The error is there right after PreStart, which succeeds all the same: polling and mapping go
  // on without a journal.
  const std::string error = kstringutil::ToUtf8(thread_->GetWriteError());
  EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
  plugin_.Queue({Event(u"Greet", u"Alice", {}, 1), Event(u"Greet", u"Alice", {}, 2)});
  WaitForFreshPoll();

  EXPECT_TRUE(thread_->PostStop());
  EXPECT_EQ(thread_->GetPathZrs(), path);
  KCZRSZrsReader reader(path.u16string());
  ASSERT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  // Both events waited in memory until PostStop. Their names are written as well, with the ids 100
  // and 101 from KnowGreetAlice.
  EXPECT_EQ(reader.GetEvents().size(), 2u);
  EXPECT_EQ(reader.GetElementNames().firstNames, (events_test::ElementMap{{100, u"Greet"}}));
  EXPECT_EQ(reader.GetElementNames().thirdNames, (events_test::ElementMap{{101, u"Alice"}}));
}

// The temporary folder decides what a failed write leaves behind, whether or not PreStart
// tried a journal there first.
class EventWriteFailureTest : public EventWorkerTest, public testing::WithParamInterface<bool> {
 protected:
  // PostStop fails, keeps the path it tried and names it in the write error.
  void ExpectPostStopFails(const fs::path& tempFolder) {
    // A thread of its own for the folder under test; the fixture's thread_ keeps the usual folder
    // and stays unused.
    auto thread = MakeThread(tempFolder);
    // With true, PreStart has to succeed although no journal can be opened in the folder; with
    // false, PostStop is the first to touch it.
    if (GetParam()) {
      ASSERT_TRUE(thread->New(PluginPath()));
      ASSERT_TRUE(thread->PreStart());
    }
    EXPECT_FALSE(thread->PostStop());
    const fs::path path = tempFolder / "~Plugin.zrs";
    EXPECT_EQ(thread->GetPathZrs(), path);
    const std::string error = kstringutil::ToUtf8(thread->GetWriteError());
    EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
  }
};

TEST_P(EventWriteFailureTest, AMissingFolderIsNotMade) {
  // The parent of the folder is a regular file, so the folder cannot exist or be made. The file
  // must be left as it was.
  const fs::path plain = dir_.WriteFile("plain", "not a folder");
  ExpectPostStopFails(plain / "temp");
  EXPECT_TRUE(fs::is_regular_file(plain));
}

TEST_P(EventWriteFailureTest, AnEmptyFolderIsRemovedAndAFullOneStays) {
  // The path is too long for SQLite while the file system still accepts it, so the write fails
  // although the folder exists and can be changed.
  const fs::path empty = lum_test::FolderTooDeepForSqlite(dir_.Path() / "empty");
  if (!lum_test::SqliteRefusesFolder(empty)) GTEST_SKIP() << "SQLite accepts long paths here";
  const fs::path full = lum_test::FolderTooDeepForSqlite(dir_.Path() / "full");
  std::ofstream(full / "other.txt") << "the host's";

  ExpectPostStopFails(empty);
  // An empty folder is cleared away after the failure. One that holds another file stays, and
  // nothing of the failed attempt may remain beside that file.
  EXPECT_FALSE(fs::exists(empty));
  ExpectPostStopFails(full);
  EXPECT_EQ(Entries(full), std::vector<fs::path>{full / "other.txt"});
}

TEST_P(EventWriteFailureTest, AReadOnlyFolderIsRemovedOnlyWhenEmpty) {
  if (geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root from writing";
  const fs::path empty = dir_.Path() / "read-only-empty";
  const fs::path full = dir_.Path() / "read-only-full";
  fs::create_directory(empty);
  fs::create_directory(full);
  std::ofstream(full / "other.txt") << "the host's";
  for (const fs::path& folder : {empty, full}) {
    // Without write permission no file can be made inside. Removing the empty folder is still
    // possible, as that needs write permission on its parent.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }

  ExpectPostStopFails(empty);
  EXPECT_FALSE(fs::exists(empty));
  ExpectPostStopFails(full);
  EXPECT_EQ(Entries(full), std::vector<fs::path>{full / "other.txt"});
  // Gives the permission back so that the temporary directory can delete the folder's content at
  // the end.
  fs::permissions(full, fs::perms::owner_all);
}

// Each test runs once with a journal tried at PreStart and once with PostStop alone, and both must
// leave the same state behind.
INSTANTIATE_TEST_SUITE_P(PreStart, EventWriteFailureTest, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "after_prestart" : "without_prestart");
});

}  // namespace
