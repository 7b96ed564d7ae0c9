/*
 * Drives the Scripted Events plug-in as a host would, through load, start, polling and stop, and
 * compares what it delivers with a script.json in the test's own folder. A script has to be on
 * disk before Load, since that is when the plug-in takes it. Tests of live playback speed the
 * script up and poll; the others pass Stop a time later than Start's, so everything due by then
 * comes in one poll without waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "plugins/samples/sample_plugins.h"

namespace lum_test {
namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The default script ends near 4000 ms, so at this speed it plays in about 200 ms.
constexpr double kFast = 20;  // recording time per wall time

// What the plug-in should deliver for one event of a script document, texts as they stand.
Event Expected(const Json& event) {
  // Milliseconds become whole microseconds, 1.5 giving 1500; rounding keeps a product just below a
  // whole number from losing one. A missing type counts as 0, while a missing time_ms throws. The
  // empty members are filled below.
  Event expected{event.value("type", 0),
                 std::llround(event.at("time_ms").get<double>() * 1000),
                 {},
                 {},
                 {},
                 {},
                 {}};
  auto text = [&](const Json& object, const char* key) {
    const std::string utf8 = object.value(key, "");
    return std::u16string(utf8.begin(), utf8.end());  // the scripts of these tests are ASCII
  };
  expected.first = text(event, "first");
  expected.second = text(event, "second");
  expected.third = text(event, "third");
  expected.comment = text(event, "comment");
  for (const Json& item : event.value("items", Json::array())) {
    expected.items.push_back(
        {text(item, "name"), item.value("value", 0.0), item.value("type", 0), text(item, "text")});
  }
  return expected;
}

// Keeps the events in the order given, so a test can hand over times that are not sorted.
Json ScriptOf(std::initializer_list<std::pair<int, const char*>> timesAndComments) {
  Json events = Json::array();
  for (const auto& [timeMs, comment] : timesAndComments) {
    events.push_back({{"time_ms", timeMs}, {"type", 0}, {"first", "Mark"}, {"comment", comment}});
  }
  return {{"events", events}};
}

class ScriptedEventsTest : public SamplePluginTest {
 protected:
  // The base goes first: Create finds the class through the registration made there.
  void SetUp() override {
    SamplePluginTest::SetUp();
    plugin_ = Create<IExternalEventGenerator>(CLSID_ScriptedEvents, IID_IExternalEventGenerator);
    ASSERT_TRUE(plugin_);
  }

  void WriteScript(const Json& script) const { data_.WriteFile("script.json", script.dump()); }
  Json ReadScript() const { return Json::parse(std::ifstream(data_.Path() / "script.json")); }

  // The default script as SaveSettings writes it, played time_scale times faster.
  Json FastDefaultScript() {
    // Relies on a folder without a script, because SaveSettings leaves an existing one as it is.
    EXPECT_EQ(Save(plugin_.Get()), S_OK);
    Json script = ReadScript();
    // Changes the file alone; the plug-in plays at this speed after the next Load.
    script["time_scale"] = kFast;
    WriteScript(script);
    return script;
  }

  // Released after TearDown, yet before the base's COM scope and registry end, since members of
  // the derived class are destroyed first.
  ComPtr<IExternalEventGenerator> plugin_;
};

TEST_F(ScriptedEventsTest, DefaultScriptShowsEveryKindOfEventAndItem) {
  ASSERT_EQ(Save(plugin_.Get()), S_OK);
  const Json script = ReadScript();
  const Json& events = script.at("events");
  EXPECT_GE(events.size(), 8u);
  EXPECT_LE(events.size(), 10u);
  EXPECT_NEAR(events.back().at("time_ms").get<double>(), 4000, 500);
  std::set<int> eventTypes, itemTypes;
  std::set<std::string> itemNames, type2Targets;
  for (const Json& event : events) {
    eventTypes.insert(event.at("type").get<int>());
    EXPECT_FALSE(event.at("first").get<std::string>().empty());
    EXPECT_FALSE(event.at("third").get<std::string>().empty());
    for (const Json& item : event.at("items")) {
      itemTypes.insert(item.at("type").get<int>());
      itemNames.insert(item.at("name").get<std::string>());
      if (item.at("type") == 2) type2Targets.insert(item.at("text").get<std::string>());
    }
  }
  EXPECT_EQ(eventTypes, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(itemTypes, (std::set<int>{0, 1, 2}));
  // Has to be fatal: the next line dereferences begin(), which an empty set does not allow.
  ASSERT_THAT(type2Targets, SizeIs(1));
  EXPECT_TRUE(itemNames.count(*type2Targets.begin())) << "a type-2 item names another item";
}

TEST_F(ScriptedEventsTest, SaveSettingsKeepsAScriptThatIsThere) {
  WriteScript(ScriptOf({{0, "mine"}}));
  const Json before = ReadScript();
  ASSERT_EQ(Save(plugin_.Get()), S_OK);
  EXPECT_EQ(ReadScript(), before);
}

TEST_F(ScriptedEventsTest, KeepsItsScriptInAFolderOfAnyName) {
  // The test does not create this folder, so SaveSettings must. The name mixes a space, a letter
  // outside ASCII, a surrogate pair and a $HOME that has to stay literal.
  const std::u16string folder = Folder() + u"/Daten \u00FC \U0001F600 $HOME";
  ASSERT_EQ(plugin_->SaveSettings(AsWideText(folder.c_str())), S_OK);
  EXPECT_TRUE(
      std::filesystem::exists(data_.Path() / u8"Daten \u00FC \U0001F600 $HOME" / "script.json"));
  EXPECT_EQ(plugin_->LoadSettings(AsWideText(folder.c_str())), S_OK);
  EXPECT_EQ(plugin_->LoadSettings(nullptr), E_INVALIDARG);
}

TEST_F(ScriptedEventsTest, IsReadyOnceAScriptLoaded) {
  EXPECT_EQ(Status(plugin_.Get()), kPlgStatusNotReady);
  EXPECT_EQ(Load(plugin_.Get()), S_OK) << "no script.json: the default script";
  EXPECT_EQ(Status(plugin_.Get()), kPlgStatusReady);
  EXPECT_FALSE(std::filesystem::exists(data_.Path() / "script.json")) << "loading writes nothing";
}

TEST_F(ScriptedEventsTest, RefusesAScriptThatDoesNotParse) {
  const std::string bad[] = {
      "not json",
      "[]",
      R"({"events": 3})",
      R"({})",
      R"({"events": [{"type": 0}]})",
      R"({"events": [{"time_ms": -1}]})",
      R"({"events": [{"time_ms": 0, "type": 3}]})",
      R"({"events": [{"time_ms": 0, "type": 1.5}]})",
      R"({"events": [{"time_ms": 0, "first": 7}]})",
      R"({"events": [{"time_ms": 0, "items": [{"name": "a", "type": 5}]}]})",
      R"({"events": [{"time_ms": 0, "items": {"name": "a"}}]})",
      R"({"events": [], "time_scale": 0})",
  };
  for (const std::string& contents : bad) {
    // With no file there, the default script loads and the plug-in becomes ready. Without this
    // step, a not-ready status after the bad script could be left over from the round before. The
    // removal at the end of the loop keeps this true.
    ASSERT_EQ(Load(plugin_.Get()), S_OK);
    data_.WriteFile("script.json", contents);
    EXPECT_TRUE(FAILED(Load(plugin_.Get()))) << contents;
    EXPECT_EQ(Status(plugin_.Get()), kPlgStatusNotReady) << contents;
    std::filesystem::remove(data_.Path() / "script.json");
  }
}

TEST_F(ScriptedEventsTest, RefusesAScriptThatCannotBeRead) {
  // A directory of that name exists but cannot be read as a file. It must not pass for a missing
  // script, which would load the default.
  std::filesystem::create_directory(data_.Path() / "script.json");
  EXPECT_TRUE(FAILED(Load(plugin_.Get())));
  EXPECT_EQ(Status(plugin_.Get()), kPlgStatusNotReady);
}

TEST_F(ScriptedEventsTest, PlaysTheScriptAsItsTimesCome) {
  const Json script = FastDefaultScript();
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  std::vector<Event> expected;
  for (const Json& event : script.at("events")) expected.push_back(Expected(event));

  EXPECT_EQ(plugin_->Notify(kPlgNotifyStart), S_OK);
  // Taken before Start, and the elapsed time is read after each poll, so the measured span is no
  // shorter than the plug-in's own. The bound below is then fair on a slow machine: an event at
  // 1,000,000 µs may come once 50,000 µs of wall time have passed.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(plugin_->Start(DateTimeAt(WallNow())), S_OK);
  std::vector<Event> delivered;
  ASSERT_TRUE(Eventually([&] {
    const Poll<Event> poll = PollEvents(plugin_.Get());
    const std::chrono::duration<double, std::micro> wall =
        std::chrono::steady_clock::now() - before;
    EXPECT_EQ(poll.result, S_OK);
    EXPECT_FALSE(poll.complete) << "complete only after Stop";
    for (const Event& event : poll.records) {
      EXPECT_LE(event.time, wall.count() * kFast) << "delivered before its time";
      delivered.push_back(event);
    }
    // Also ends the wait when too many events came; the comparison after it then reports the
    // surplus.
    return delivered.size() >= expected.size();
  }));
  EXPECT_EQ(delivered, expected);

  EXPECT_EQ(plugin_->Notify(kPlgNotifyStop), S_OK);
  ASSERT_EQ(plugin_->Stop(DateTimeAt(WallNow())), S_OK);
  // Asks twice, because completion has to be a lasting state and not a single signal.
  for (int poll = 0; poll < 2; ++poll) {
    const Poll<Event> after = PollEvents(plugin_.Get());
    EXPECT_THAT(after.records, IsEmpty());
    EXPECT_TRUE(after.complete) << "and it stays complete";
  }
}

TEST_F(ScriptedEventsTest, StopDeliversTheRestUpToTheStopAndSkipsTheLater) {
  // The times are out of order on purpose. Stop comes 1,000,000 µs after Start, so both events at
  // 1000 ms are still due, in their file order, while those at 1001 and 3000 ms are dropped.
  WriteScript(ScriptOf({{3000, "after the stop"},
                        {0, "first"},
                        {1000, "at the stop"},
                        {100, "second"},
                        {1000, "at the stop too"},
                        {1001, "just after"}}));
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  // One reading serves both calls, which makes the recording exactly one second long however
  // slowly the test runs.
  const std::int64_t start = WallNow();
  ASSERT_EQ(plugin_->Start(DateTimeAt(start)), S_OK);
  ASSERT_EQ(plugin_->Stop(DateTimeAt(start + 1'000'000)), S_OK);

  const Poll<Event> poll = PollEvents(plugin_.Get());
  ASSERT_EQ(poll.result, S_OK);
  EXPECT_THAT(poll.records,
              ElementsAre(Field(&Event::comment, u"first"), Field(&Event::comment, u"second"),
                          Field(&Event::comment, u"at the stop"),
                          Field(&Event::comment, u"at the stop too")));
  EXPECT_TRUE(poll.complete);
  EXPECT_THAT(PollEvents(plugin_.Get()).records, IsEmpty());
}

TEST_F(ScriptedEventsTest, DeliversNothingBeforeStart) {
  WriteScript(ScriptOf({{0, "at once"}}));
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  // An event at 0 ms would be due at once if this notice started playback; only Start may do that.
  ASSERT_EQ(plugin_->Notify(kPlgNotifyPreStart), S_OK);
  const Poll<Event> poll = PollEvents(plugin_.Get());
  EXPECT_EQ(poll.result, S_OK);
  EXPECT_THAT(poll.records, IsEmpty());
  EXPECT_FALSE(poll.complete);
}

TEST_F(ScriptedEventsTest, CompletesARecordingThatNeverStarted) {
  // Loads the default script, so there are events that could wrongly appear after Stop.
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  ASSERT_EQ(plugin_->Stop(DateTimeAt(WallNow())), S_OK);
  const Poll<Event> poll = PollEvents(plugin_.Get());
  EXPECT_THAT(poll.records, IsEmpty());
  EXPECT_TRUE(poll.complete);
}

TEST_F(ScriptedEventsTest, PlaysNothingWithoutALoadedScript) {
  data_.WriteFile("script.json", "{broken");
  ASSERT_TRUE(FAILED(Load(plugin_.Get())));
  const std::int64_t start = WallNow();
  ASSERT_EQ(plugin_->Start(DateTimeAt(start)), S_OK);
  // A minute would cover the whole default script, so falling back to it after the failed load
  // would show up here.
  ASSERT_EQ(plugin_->Stop(DateTimeAt(start + 60'000'000)), S_OK);
  const Poll<Event> poll = PollEvents(plugin_.Get());
  EXPECT_THAT(poll.records, IsEmpty());
  EXPECT_TRUE(poll.complete);
}

TEST_F(ScriptedEventsTest, CutsTextsToTheirArrays) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
  // Each text tests a limit of 255 UTF-16 units, or 2047 for the comment. The second has 254
  // letters and a pair, 256 units in all; a cut at 255 would split the pair, so it goes entirely
  // and 254 remain. The third fits whole, as does the item's text of exactly 255.
  Json event = {{"time_ms", 0},
                {"first", std::string(300, 'f')},
                {"second", std::string(254, 's') + smile},
                {"third", "Gr\xC3\xBC\xC3\x9F" + smile},
                {"comment", std::string(3000, 'c')},
                {"items", {{{"name", std::string(256, 'n')}, {"text", std::string(255, 't')}}}}};
  WriteScript({{"events", {event}}});
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  const std::int64_t start = WallNow();
  ASSERT_EQ(plugin_->Start(DateTimeAt(start)), S_OK);
  ASSERT_EQ(plugin_->Stop(DateTimeAt(start + 1'000'000)), S_OK);

  const Poll<Event> poll = PollEvents(plugin_.Get());
  ASSERT_THAT(poll.records, SizeIs(1));
  const Event& got = poll.records.front();
  EXPECT_EQ(got.first, std::u16string(255, u'f'));
  EXPECT_EQ(got.second, std::u16string(254, u's')) << "no half of a surrogate pair";
  EXPECT_EQ(got.third, u"Gr\u00FC\u00DF\U0001F600");
  EXPECT_EQ(got.comment, std::u16string(2047, u'c'));
  ASSERT_THAT(got.items, SizeIs(1));
  EXPECT_EQ(got.items[0].name, std::u16string(255, u'n'));
  EXPECT_EQ(got.items[0].text, std::u16string(255, u't'));
}

TEST_F(ScriptedEventsTest, EveryArrayIsABlockOfItsOwn) {
  FastDefaultScript();
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  const std::int64_t start = WallNow();
  ASSERT_EQ(plugin_->Start(DateTimeAt(start)), S_OK);
  ASSERT_EQ(plugin_->Stop(DateTimeAt(start + 10'000'000)), S_OK);

  CoTaskMemStats before{};
  // Only PollEvents runs between the two readings, so their difference is what that one call
  // allocated and freed.
  CoTaskMemGetStats(&before);
  const Poll<Event> poll = PollEvents(plugin_.Get());  // frees each item array, then the events
  CoTaskMemStats after{};
  CoTaskMemGetStats(&after);
  ASSERT_EQ(poll.result, S_OK);
  ASSERT_FALSE(poll.records.empty());
  std::uint64_t withItems = 0;
  for (const Event& event : poll.records) withItems += event.items.empty() ? 0 : 1;
  // One block for the event array and one for each event with items: three such events would make
  // four allocations. Equal live blocks show that freeing them one by one returned everything.
  EXPECT_EQ(after.allocations - before.allocations, 1 + withItems);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

TEST_F(ScriptedEventsTest, AnswersBothThreadsOfARecording) {
  FastDefaultScript();
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  ASSERT_EQ(plugin_->Start(DateTimeAt(WallNow())), S_OK);
  // Written by the worker alone and read after join, so it needs no lock.
  std::size_t delivered = 0;
  std::thread worker([&] {
    // COM is initialised per thread, so the fixture's scope does not cover this one.
    ComScope com;
    EXPECT_TRUE(Eventually([&] {
      const Poll<Event> poll = PollEvents(plugin_.Get());
      delivered += poll.records.size();
      return poll.complete;
    }));
  });
  const LONG codes[] = {kPlgNotifyPostStart, kPlgNotifyShowWindow, kPlgNotifyHideWindow,
                        kPlgNotifyPreStop, kPlgNotifyStop};
  // These checks must not be fatal: returning with the worker unjoined would destroy a joinable
  // std::thread and end the process.
  for (const LONG code : codes) EXPECT_EQ(plugin_->Notify(code), S_OK);
  EXPECT_EQ(Status(plugin_.Get()), kPlgStatusReady);
  // A stop time ten seconds ahead makes the events not yet played due as well, so the worker's
  // total can equal the whole script. It also brings the completion that ends the worker's loop.
  EXPECT_EQ(plugin_->Stop(DateTimeAt(WallNow() + 10'000'000)), S_OK);
  worker.join();
  EXPECT_EQ(delivered, ReadScript().at("events").size());
}

}  // namespace
}  // namespace lum_test
