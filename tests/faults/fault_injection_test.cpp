// Fault injection with the real test servers: in each row one plug-in of a whole recording
// makes one method fail in one way (a failing HRESULT, an exception, an inconsistent reply, a
// call that takes seconds), beside a healthy event generator and a healthy data generator of
// the same servers. Every row must end in bounded time with the healthy plug-ins' data
// complete and saved, and the failing plug-in's steps false exactly where its method failed.
//
// Each row has classes of its own, so the rows' recordings run side by side: the suite's set-up
// records them all, and each test checks one row's outcome.
//
// Built a second time with LUM_FAULTS_ISOLATED, the failing plug-in of every row runs in a
// surrogate process (its class registered to a copy of its server, marked isolated) and must
// give the same results: configured through LUM_TEST_SERVER_BEHAVIOUR, its delivery count read
// from the stats.txt it writes into its data folder when it closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "faults/recording_driver.h"
#include "platform/surrogate_api.h"
#include "support/environment.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"

namespace {

using recording_driver::PluginOutcome;
using recording_driver::PluginUnderTest;
using recording_driver::RecordingOutcome;
constexpr TestServerKind kEvent = TestServerKind::kEvent;
constexpr TestServerKind kData = TestServerKind::kData;

#ifdef LUM_FAULTS_ISOLATED
constexpr bool kIsolated = true;
#else
constexpr bool kIsolated = false;
#endif

// Recordings at once; most of a recording's time is spent waiting.
constexpr int kParallelRecordings = 16;
constexpr std::chrono::milliseconds kLength{600};
// Well above the slowest row that completes: two polls of 1.5 s after the stop.
constexpr std::chrono::milliseconds kWaitLimit{8000};

// kRepeat: the data generator repeats the last sample of each poll detail times.
enum class Way { kFail, kThrow, kReply, kDelay, kRepeat };

enum class FailingFiles {
  kSaved,  // its files are there and readable, data files saved
  kNone,   // it left no file
};

struct Expected {
  // Steps of the failing plug-in that report false; every other step reports true.
  std::set<std::string> falseSteps{};
  // Every plug-in completes its transfer before the host's limit.
  bool completes = true;
  FailingFiles files = FailingFiles::kSaved;
  // Records of the inconsistent reply that are still readable, and so kept.
  std::int64_t kept = 0;
  // Replies of the failing plug-in that the host refused.
  std::uint64_t refused = 0;
  // The host dropped samples of its channel 1 beyond what its rate allows.
  bool dropsSamples = false;
};

struct Row {
  TestServerKind kind;
  std::string method;  // as a behaviour names it: "Start", "Notify:2"
  Way way;
  std::string detail;  // the reply's kind, or the delay in milliseconds
  Expected expected;
};

// What happens when a method fails, the same for a failing HRESULT and for an exception.
struct MethodCase {
  TestServerKind kind;
  std::string method;
  Expected expected;
};

const Expected kNoEffect{};

// The event thread reports every lifecycle step; the data controller reports none of its
// threads' steps, so a data generator's failure shows in its files and in the wait.
const MethodCase kMethodCases[] = {
    {kEvent, "GetInfo", {.falseSteps = {"Info"}}},
    {kEvent, "GetStatus", {.falseSteps = {"Status"}}},
    {kEvent, "SetMode", kNoEffect},
    {kEvent, "LoadSettings", {.falseSteps = {"New"}}},
    {kEvent, "SaveSettings", {.falseSteps = {"Settings"}}},
    {kEvent, "ShowSettingsDialog", {.falseSteps = {"Settings"}}},
    {kEvent, "Notify:0", kNoEffect},
    // Without a worker nothing polls it, so it never completes.
    {kEvent, "Notify:1", {.falseSteps = {"PreStart"}, .completes = false}},
    {kEvent, "Notify:2", {.falseSteps = {"Start"}}},
    {kEvent, "Notify:3", {.falseSteps = {"PostStart"}}},
    {kEvent, "Notify:6", {.falseSteps = {"PreStop"}}},
    {kEvent, "Notify:-1", {.falseSteps = {"Stop"}}},
    {kEvent, "Notify:7", {.falseSteps = {"PostStop"}}},
    {kEvent, "Notify:8", {.falseSteps = {"PreClose"}}},
    {kEvent, "Notify:9", {.falseSteps = {"Close"}}},
    {kEvent, "Start", {.falseSteps = {"Start"}}},
    // A plug-in that was never stopped goes on delivering and never completes.
    {kEvent, "Stop", {.falseSteps = {"Stop"}, .completes = false}},
    {kEvent, "GetEvents", {.completes = false}},
    {kData, "GetInfo", {.falseSteps = {"Info"}, .files = FailingFiles::kNone}},
    {kData, "GetStatus", {.falseSteps = {"Status"}}},
    {kData, "SetMode", kNoEffect},
    {kData, "LoadSettings", kNoEffect},
    // The controller's settings call is true also when the dialog was cancelled.
    {kData, "SaveSettings", kNoEffect},
    {kData, "ShowSettingsDialog", kNoEffect},
    {kData, "Notify:0", kNoEffect},
    {kData, "Notify:1", {.completes = false, .files = FailingFiles::kNone}},
    {kData, "Notify:2", kNoEffect},
    {kData, "Notify:3", kNoEffect},
    {kData, "Notify:6", kNoEffect},
    {kData, "Notify:-1", kNoEffect},
    {kData, "Notify:7", kNoEffect},
    {kData, "Notify:8", kNoEffect},
    {kData, "Notify:9", kNoEffect},
    {kData, "Start", kNoEffect},
    {kData, "Stop", {.completes = false}},
    {kData, "GetChannels", {.files = FailingFiles::kNone}},
    {kData, "GetData", {.completes = false}},
};

// An inconsistent reply is refused whole, except an unterminated text, which is read up to the
// end of its array. The failing data generator's one channel is the one its broken channel
// record names, so that its samples still have a file.
const Row kReplyAndDelayRows[] = {
    {kEvent, "GetEvents", Way::kReply, "count_exceeds_block", {.refused = 1}},
    {kEvent, "GetEvents", Way::kReply, "null_array", {.refused = 1}},
    {kEvent, "GetEvents", Way::kReply, "unterminated_text", {.kept = 1}},
    {kEvent, "GetEvents", Way::kReply, "items_exceed_block", {.refused = 1}},
    {kEvent, "GetEvents", Way::kReply, "negative_count", kNoEffect},
    {kData,
     "GetChannels",
     Way::kReply,
     "count_exceeds_block",
     {.files = FailingFiles::kNone, .refused = 1}},
    {kData, "GetChannels", Way::kReply, "null_array", {.files = FailingFiles::kNone, .refused = 1}},
    {kData, "GetChannels", Way::kReply, "unterminated_text", kNoEffect},
    {kData, "GetChannels", Way::kReply, "negative_count", {.files = FailingFiles::kNone}},
    {kData, "GetData", Way::kReply, "count_exceeds_block", {.refused = 1}},
    {kData, "GetData", Way::kReply, "null_array", {.refused = 1}},
    {kData, "GetData", Way::kReply, "negative_count", kNoEffect},
    {kData, "GetData", Way::kRepeat, "20000", {.dropsSamples = true}},
    {kEvent, "GetEvents", Way::kDelay, "1500", kNoEffect},
    {kEvent, "Start", Way::kDelay, "1500", kNoEffect},
    {kData, "GetData", Way::kDelay, "1500", kNoEffect},
    {kData, "Notify:-1", Way::kDelay, "1500", kNoEffect},
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const MethodCase& c : kMethodCases) {
    for (const Way way : {Way::kFail, Way::kThrow})
      rows.push_back({c.kind, c.method, way, "", c.expected});
  }
  rows.insert(rows.end(), std::begin(kReplyAndDelayRows), std::end(kReplyAndDelayRows));
  return rows;
}

std::string RowName(const Row& row) {
  static const char* const kWays[] = {"Fail", "Throw", "Reply", "Delay", "Repeat"};
  std::string name = std::string(row.kind == kEvent ? "Event" : "Data") + "_";
  for (const char c : row.method) name += c == ':' ? "_" : c == '-' ? "Minus" : std::string(1, c);
  name += std::string("_") + kWays[static_cast<int>(row.way)];
  if (!row.detail.empty()) name += "_" + row.detail;
  return name;
}

// The failing plug-in's behaviour: something to deliver, and the row's fault.
std::string FailingBehaviour(const Row& row) {
  static const char* const kKeys[] = {"fail=", "throw=", "reply=", "delay="};
  std::string behaviour = row.kind == kEvent ? "events_per_poll=3" : "channel=1|100|Test|mV|";
  if (row.way == Way::kRepeat) return behaviour + ";repeat_last_sample=" + row.detail;
  behaviour += std::string(";") + kKeys[static_cast<int>(row.way)] + row.method;
  if (!row.detail.empty()) behaviour += ":" + row.detail;
  return behaviour;
}

constexpr const char* kHealthyEvents = "events_per_poll=5";
constexpr const char* kHealthyData = "channel=1|1000|First|mV|;channel=2|500|Second|mV|";

struct RowRun {
  RecordingOutcome outcome;          // failing, healthy event, healthy data generator
  std::vector<long long> delivered;  // by plug-in, as the servers count
};

class FaultInjectionTest : public testing::TestWithParam<Row> {
 public:
  static void SetUpTestSuite() {
    registry_ = new lum_test::TempRegistry;
    folders_ = new lum_test::TempDir;
    servers_[0] = new TestServer(ServerPath(kEvent));
    servers_[1] = new TestServer(ServerPath(kData));
    servers_[0]->Reset();
    servers_[1]->Reset();
    const std::vector<Row> rows = Rows();
    std::vector<std::vector<PluginUnderTest>> plugins;
    for (const Row& row : rows) plugins.push_back(Prepare(row));
    // Read by each surrogate's server when it starts, so set before any is.
    if (kIsolated) lum_test::SetEnvironmentValue("LUM_TEST_SERVER_BEHAVIOUR", IsolatedBehaviours());
    std::vector<RowRun> runs(rows.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallelRecordings; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < rows.size();) runs[i] = Run(plugins[i], i);
      });
    }
    for (std::thread& worker : workers) worker.join();
    runs_ = new std::map<std::string, RowRun>;
    for (std::size_t i = 0; i < rows.size(); ++i) (*runs_)[RowName(rows[i])] = runs[i];
  }

  static void TearDownTestSuite() {
    if (kIsolated) lum_test::SetEnvironmentValue("LUM_TEST_SERVER_BEHAVIOUR", std::nullopt);
    UnregisterAll();
    delete runs_;
    delete servers_[1];
    delete servers_[0];
    delete folders_;
    delete registry_;
  }

 protected:
  static const RowRun& RunOf(const Row& row) { return runs_->at(RowName(row)); }

 private:
  static std::string ServerPath(TestServerKind kind) {
    return lum_test::TestServerPath(TestServerFileName(kind)).string();
  }
  static TestServer& Server(TestServerKind kind) { return *servers_[kind == kEvent ? 0 : 1]; }

  // Registers and configures a class of the kind for the next plug-in of a row; an isolated
  // one to its server's copy, which only it uses, configured when its surrogate starts.
  static PluginUnderTest Add(TestServerKind kind, const std::string& behaviour,
                             bool isolated = false) {
    const PluginUnderTest plugin{kind, nextIndex_[kind == kEvent ? 0 : 1]++};
    const std::string server = isolated ? IsolatedServerPath(kind) : ServerPath(kind);
    if (FAILED(RegisterTestClass(kind, plugin.index, server.c_str()))) {
      throw std::runtime_error("cannot register " + TestClassName(kind, plugin.index));
    }
    if (isolated) {
      isolatedBehaviours_ += TestIndependentProgId(kind, plugin.index) + "=" + behaviour + "\n";
    } else {
      Server(kind).Configure(plugin.index, behaviour);
    }
    return plugin;
  }

  // On Windows the registry is the system's, which the other test programs share.
  static void UnregisterAll() {
    for (const TestServerKind kind : {kEvent, kData}) {
      for (std::uint8_t index = 1; index < nextIndex_[kind == kEvent ? 0 : 1]; ++index) {
        CoUnregisterClassServer(TestClassId(kind, index));
      }
    }
  }

  static std::string IsolatedServerPath(TestServerKind kind) {
    const auto copy = folders_->Path() / "isolated" / TestServerFileName(kind);
    if (!std::filesystem::exists(copy)) {
      std::filesystem::create_directories(copy.parent_path());
      std::filesystem::copy_file(ServerPath(kind), copy);
      if (FAILED(CoSetServerIsolated(copy.string().c_str(), 1))) {
        throw std::runtime_error("cannot mark " + copy.string() + " isolated");
      }
    }
    return copy.string();
  }

  static const std::string& IsolatedBehaviours() { return isolatedBehaviours_; }

  // What a plug-in delivered, as its server counts: in this process, or in the stats.txt that
  // an isolated one wrote when it closed; -1 when it never did.
  static long long Delivered(const PluginUnderTest& plugin, bool isolated,
                             const std::filesystem::path& folder) {
    if (!isolated) return Server(plugin.kind).Delivered(plugin.index);
    const std::u16string data = KACPlgUtils::CreatePluginPath((folder / "plugins").u16string(),
                                                              recording_driver::ClassId(plugin));
    std::ifstream stats(std::filesystem::path(data) / "stats.txt");
    std::string line;
    if (!std::getline(stats, line) || !line.starts_with("delivered=")) return -1;
    return std::stoll(line.substr(10));
  }

  static std::vector<PluginUnderTest> Prepare(const Row& row) {
    return {Add(row.kind, FailingBehaviour(row), kIsolated), Add(kEvent, kHealthyEvents),
            Add(kData, kHealthyData)};
  }

  static RowRun Run(const std::vector<PluginUnderTest>& plugins, std::size_t row) {
    const auto folder = folders_->Path() / ("row" + std::to_string(row));
    RowRun run{recording_driver::Record({plugins, kLength, kWaitLimit}, folder), {}};
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      run.delivered.push_back(Delivered(plugins[i], kIsolated && i == 0, folder));
    }
    return run;
  }

  static lum_test::TempRegistry* registry_;
  static lum_test::TempDir* folders_;
  static TestServer* servers_[2];
  static std::map<std::string, RowRun>* runs_;
  static std::string isolatedBehaviours_;
  // The next class index of each kind; index 0 stays with the servers' own registration.
  static std::uint8_t nextIndex_[2];
};

lum_test::TempRegistry* FaultInjectionTest::registry_ = nullptr;
lum_test::TempDir* FaultInjectionTest::folders_ = nullptr;
TestServer* FaultInjectionTest::servers_[2] = {nullptr, nullptr};
std::map<std::string, RowRun>* FaultInjectionTest::runs_ = nullptr;
std::string FaultInjectionTest::isolatedBehaviours_;
std::uint8_t FaultInjectionTest::nextIndex_[2] = {1, 1};

void ExpectHealthy(const PluginOutcome& plugin, long long delivered) {
  for (const auto& [step, ok] : plugin.steps) EXPECT_TRUE(ok) << "healthy step " << step;
  ASSERT_EQ(plugin.files.size(), plugin.plugin.kind == kEvent ? 1u : 2u);
  const auto counts = recording_driver::CountFiles(plugin);
  EXPECT_TRUE(counts.readable);
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(counts.records, delivered) << "every record delivered is in the files";
  // Each channel's samples lie one interval apart from the start on.
  EXPECT_EQ(counts.valueless, 0);
  EXPECT_EQ(plugin.refused, 0u);
  EXPECT_TRUE(plugin.dropped.empty());
}

TEST_P(FaultInjectionTest, OthersAreSavedWholeAndTheFailingStepsReportFalse) {
  const Row& row = GetParam();
  const RowRun& run = RunOf(row);
  ASSERT_EQ(run.outcome.plugins.size(), 3u);
  EXPECT_EQ(run.outcome.waitComplete, row.expected.completes);
  {
    SCOPED_TRACE("healthy event generator");
    ExpectHealthy(run.outcome.plugins[1], run.delivered[1]);
  }
  {
    SCOPED_TRACE("healthy data generator");
    ExpectHealthy(run.outcome.plugins[2], run.delivered[2]);
  }

  const PluginOutcome& failing = run.outcome.plugins[0];
  for (const std::string& step : row.expected.falseSteps) {
    EXPECT_TRUE(failing.steps.contains(step)) << step;
  }
  for (const auto& [step, ok] : failing.steps) {
    EXPECT_EQ(ok, !row.expected.falseSteps.contains(step)) << "failing plug-in's step " << step;
  }
  EXPECT_EQ(failing.refused, row.expected.refused);
  std::int64_t dropped = 0;
  for (const auto& [channel, samples] : failing.dropped) {
    EXPECT_EQ(channel, 1);
    dropped += samples;
  }
  EXPECT_EQ(dropped > 0, row.expected.dropsSamples) << dropped << " samples dropped";
  if (row.expected.files == FailingFiles::kNone) {
    EXPECT_TRUE(failing.files.empty());
    return;
  }
  ASSERT_FALSE(failing.files.empty());
  const auto counts = recording_driver::CountFiles(failing);
  EXPECT_TRUE(counts.readable);
  // An isolated plug-in whose Close or LoadSettings failed wrote no count.
  if (run.delivered[0] < 0) return;
  const long long expected = run.delivered[0] + row.expected.kept - dropped;
  if (row.expected.completes) {
    EXPECT_EQ(counts.records, expected);
  } else {
    // What came after the host stopped waiting may be lost, nothing more.
    EXPECT_LE(counts.records, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(EachMethodEachWay, FaultInjectionTest, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           return RowName(info.param);
                         });

}  // namespace
