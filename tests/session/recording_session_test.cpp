// The recording session's state machine with the in-process test servers: the states it goes
// through, a stop in each of them, a failing plug-in in its result, and the clock measurements
// it keeps.
#include "session/recording_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/general/time.h"
#include "platform/surrogate_api.h"
#include "plugins/test_server_control.h"
#include "recording/recording_error.h"
#include "support/com_scope.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"

namespace lumplg {
namespace {

// Keeps the states and the stops it was told of; stops the session where a test asks.
class TellingObserver : public SessionObserver {
 public:
  // The lock is released before the notification, so a thread woken in WaitFor does not at once
  // block on a mutex still held here.
  void OnState(SessionState state) override {
    {
      std::lock_guard lock(mutex);
      states.push_back(state);
    }
    changed.notify_all();
  }
  void OnTick(const SessionTick&) override {
    // This comes before the check for a session because it needs none: the clock test sets only
    // measureAtTick and leaves session null.
    if (measureAtTick) {
      measureAtTick = false;
      MeasureClocks();
    }
    if (session == nullptr || !stopAtTick) return;
    // Cleared before the call, so that a later tick cannot issue another stop. A second stop has a
    // meaning of its own: it ends the wait for the last data.
    stopAtTick = false;
    session->Stop("tick");
  }
  void OnWaiting(std::chrono::steady_clock::duration, const std::vector<std::string>&) override {
    if (session == nullptr || !stopWhileWaiting) return;
    stopWhileWaiting = false;
    session->Stop("wait");
  }
  void OnStopped(const std::string& by) override { stoppedBy = by; }
  void OnWaitEnded(const std::string& how, const std::string&) override { waitEnd = how; }

  // Searches the whole history, not just the latest state, so a state the session has already left
  // still counts. Returns false when 30 s pass without it.
  bool WaitFor(SessionState state) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(states.begin(), states.end(), state) != states.end();
    });
  }

  // As a proxy of a plug-in on another machine reports them: three measurements of the data
  // server's clock 0.2 s apart, the first with no offset applied before it, one made after any
  // stop, and one of a class not recorded.
  static void MeasureClocks() {
    const CLSID data = TestClassId(TestServerKind::kData, 0);
    const std::int64_t now = KCGenTime::Now().GetMicroseconds();
    // The last three numbers are the offset, the offset applied before it and the round trip, in
    // microseconds. Each applied value is the offset of the measurement before: 4900, then 5000,
    // then 5100.
    CoReportClockMeasurement(data, kAddress, now - 400000, 4900, 0, 600);
    CoReportClockMeasurement(data, kAddress, now - 200000, 5000, 4900, 800);
    CoReportClockMeasurement(data, kAddress, now, 5100, 5000, 1200);
    // One hour ahead of now. If it were kept, the recording would show a fourth measurement and a
    // last offset of 9000.
    CoReportClockMeasurement(data, kAddress, now + 3600000000LL, 9000, 5100, 900);
    CoReportClockMeasurement(TestClassId(TestServerKind::kData, 9), kAddress, now, 1, 0, 1);
  }
  static constexpr const char* kAddress = "192.0.2.7:7300";

  RecordingSession* session = nullptr;
  bool measureAtTick = false;     // once, at the first tick
  bool stopAtTick = false;        // once, at the first tick
  bool stopWhileWaiting = false;  // once, at the first look of the wait
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SessionState> states;  // (mutex)
  // Written without the mutex, as is waitEnd; the tests read both only after Run has returned.
  std::string stoppedBy;
  std::string waitEnd;
};

class RecordingSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: Events() and Data() pick the servers by position. If an ASSERT fails
    // here, GoogleTest skips the test body but still calls TearDown, which resets just the servers
    // made so far.
    for (const TestServerKind kind : {TestServerKind::kEvent, TestServerKind::kData}) {
      const std::string path = lum_test::TestServerPath(TestServerFileName(kind)).string();
      ASSERT_EQ(CoRegisterServer(path.c_str()), S_OK);
      servers_.push_back(std::make_unique<TestServer>(path));
      servers_.back()->Reset();
    }
  }
  void TearDown() override {
    for (const auto& server : servers_) server->Reset();
  }

  const TestServer& Events() const { return *servers_[0]; }
  const TestServer& Data() const { return *servers_[1]; }

  // Everything is placed below the temporary folder. The output folder is only named, not created,
  // which lets a test check that a refused session left nothing there.
  SessionConfig Config(double seconds) const {
    SessionConfig config;
    config.seconds = seconds;
    config.out = (folder_.Path() / "recording").string();
    config.pluginPath = (folder_.Path() / "plugins").string();
    config.waitLimit = 30;
    return config;
  }

  // Members are destroyed in reverse order, so COM declared first is there before the registry,
  // the folder and the servers, and outlives them all.
  lum_test::ComScope com_;
  lum_test::TempRegistry registry_;
  lum_test::TempDir folder_;
  std::vector<std::unique_ptr<TestServer>> servers_;
};

TEST_F(RecordingSessionTest, ShortRecordingGoesThroughEveryStateInOrder) {
  TellingObserver observer;
  RecordingSession session(Config(0.3), &observer);
  EXPECT_EQ(session.State(), SessionState::kIdle);

  const SessionResult result = session.Run();

  // Compares the whole list, so a skipped, repeated or additional state fails. Idle is not in it:
  // the session is in that state before Run and does not report it.
  EXPECT_EQ(observer.states,
            (std::vector<SessionState>{SessionState::kStarting, SessionState::kRecording,
                                       SessionState::kStopping, SessionState::kWaiting,
                                       SessionState::kSaving, SessionState::kFinished}));
  EXPECT_EQ(session.State(), SessionState::kFinished);
  EXPECT_EQ(result.state, SessionState::kFinished);
  // No name here means that the recording ended by its length and not by a call of Stop.
  EXPECT_EQ(result.stoppedBy, "");
  EXPECT_EQ(result.problems, std::vector<std::string>{});
  ASSERT_EQ(result.plugins.size(), 2u);
  for (const SessionPluginResult& plugin : result.plugins) {
    EXPECT_FALSE(plugin.files.empty()) << plugin.name;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(result.out / "recording.json"));
  EXPECT_FALSE(session.LeftSomethingBehind());
  // The refused second run must leave the state at finished, unlike a run refused for its
  // configuration, which ends in failed.
  EXPECT_THROW(session.Run(), RecordingError) << "a session runs once";
  EXPECT_EQ(session.State(), SessionState::kFinished);
}

TEST_F(RecordingSessionTest, StopBeforeRunEndsTheRecordingAsSoonAsItStarted) {
  TellingObserver observer;
  // An hour, so that a stop lost because it came before Run would show in the length.
  RecordingSession session(Config(3600), &observer);
  session.Stop("before");

  const SessionResult result = session.Run();

  EXPECT_EQ(result.state, SessionState::kFinished);
  EXPECT_EQ(result.stoppedBy, "before");
  EXPECT_EQ(observer.stoppedBy, "before");
  // The LL is needed: 3600 * 1000000 is 3600000000, above the 2147483647 a 32-bit int can hold.
  EXPECT_LT(result.lengthUs, 3600LL * 1000000);
}

TEST_F(RecordingSessionTest, StopFromAnotherThreadWhileRecordingEndsIt) {
  TellingObserver observer;
  // With no end of its own, the recording can be ended only by the stop.
  RecordingSession session(Config(std::numeric_limits<double>::infinity()), &observer);
  // Started before Run, which blocks this thread until the session is over. Waiting for the
  // recording state keeps the stop from arriving during the start, a case the test above covers.
  std::thread stopper([&] {
    if (observer.WaitFor(SessionState::kRecording)) session.Stop("other thread");
  });

  const SessionResult result = session.Run();
  // The thread refers to the observer and the session on this stack, so it must end before they
  // do; destroying a joinable std::thread would also terminate the process.
  stopper.join();

  EXPECT_EQ(result.state, SessionState::kFinished);
  EXPECT_EQ(result.stoppedBy, "other thread");
  EXPECT_EQ(result.problems, std::vector<std::string>{});
}

TEST_F(RecordingSessionTest, SecondStopEndsTheWaitForTheLastData) {
  Data().Configure(0, "complete_after_stop_polls=-1");
  TellingObserver observer;
  RecordingSession session(Config(std::numeric_limits<double>::infinity()), &observer);
  // Set after construction because each needs the other: the session takes the observer's address,
  // and the observer calls Stop on the session. Run must not begin before this.
  observer.session = &session;
  observer.stopAtTick = true;
  observer.stopWhileWaiting = true;

  const SessionResult result = session.Run();

  EXPECT_EQ(result.state, SessionState::kFinished);

  // The first stop gives the result its name. The second, made with "wait" from OnWaiting, shows
  // only in how the wait ended and in the one problem reported.
  EXPECT_EQ(result.stoppedBy, "tick");
  EXPECT_EQ(observer.waitEnd, "interrupted");
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_NE(result.problems[0].find("the wait for the last data ended (interrupted)"),
            std::string::npos)
      << result.problems[0];
}

TEST_F(RecordingSessionTest, FailingPluginIsReportedThroughTheResult) {
  Events().Configure(0, "fail=Start");
  RecordingSession session(Config(0.3));

  const SessionResult result = session.Run();

  // A plug-in that fails to start does not fail the session: it still finishes, and the failure
  // appears as a problem.
  EXPECT_EQ(result.state, SessionState::kFinished);
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_TRUE(result.problems[0].ends_with(": Start failed")) << result.problems[0];
}

// A host that fills in the configuration alone, with no platform call of its own, gets what it
// asked for.
TEST_F(RecordingSessionTest, IsolationAskedForRunsEveryPluginInASurrogate) {
  if (!CoSurrogatesAvailable()) GTEST_SKIP() << "no surrogates on this platform";
  SessionConfig config = Config(0.3);
  config.isolate = true;
  RecordingSession session(config);

  const SessionResult result = session.Run();
  // Placed ahead of the checks, because a failing ASSERT leaves the function at once and would
  // skip it.
  CoSetIsolateAll(0);  // the process's setting, which later tests take as it is

  EXPECT_EQ(result.problems, std::vector<std::string>{});
  std::ifstream report(result.out / "recording.json");
  const nlohmann::json plugins = nlohmann::json::parse(report)["plugins"];
  ASSERT_EQ(plugins.size(), 2u);
  for (const nlohmann::json& plugin : plugins) {
    EXPECT_EQ(plugin["activation"], "isolated") << plugin["name"];
  }
}

// Those of an earlier recording in the process, or of a class it does not record, are not its.
TEST_F(RecordingSessionTest, ClockMeasurementsOfTheRecordingAreKeptWithTheirQuality) {
  const CLSID data = TestClassId(TestServerKind::kData, 0);
  // Reported before the session exists and stamped 1 us, so it lies before the recording's start.
  // Its offset of 700 must not turn up below.
  CoReportClockMeasurement(data, TellingObserver::kAddress, 1, 700, 0, 100);
  TellingObserver observer;
  observer.measureAtTick = true;
  RecordingSession session(Config(0.3), &observer);

  const SessionResult result = session.Run();

  std::ifstream file(result.out / "recording.json");
  const nlohmann::json report = nlohmann::json::parse(file);
  ASSERT_TRUE(report.contains("clocks")) << report;
  // One entry for the data server at its address; the measurement of the class with index 9 would
  // have added a second.
  ASSERT_EQ(report["clocks"].size(), 1u) << report["clocks"];
  const nlohmann::json& clock = report["clocks"][0];
  EXPECT_EQ(clock["plugin"], "Test Data Server");
  for (const nlohmann::json& plugin : report["plugins"]) {
    if (plugin["name"] == "Test Data Server") {
      EXPECT_EQ(clock["clsid"], plugin["clsid"]);
    }
  }
  EXPECT_EQ(clock["address"], TellingObserver::kAddress);
  // Six measurements were reported: one before the session and five at the first tick. The early
  // one, the one an hour ahead and the one of the other class drop out, which leaves three.
  ASSERT_EQ(clock["measurements"].size(), 3u) << clock;
  const nlohmann::json& last = clock["measurements"][2];
  const std::int64_t lastAt = last["time_us"];
  // The first was stamped now - 400000 and the last now, so the difference is known although now
  // is not.
  EXPECT_EQ(lastAt - clock["measurements"][0]["time_us"].get<std::int64_t>(), 400000);
  EXPECT_EQ(last["time"], KCGenTime::FromMicroseconds(last["time_us"]).ToIso8601());
  EXPECT_EQ(
      (std::vector<std::int64_t>{last["offset_us"], last["applied_us"], last["round_trip_us"]}),
      (std::vector<std::int64_t>{5100, 5000, 1200}));

  ASSERT_EQ(report["quality"]["clocks"].size(), 1u) << report["quality"];
  const nlohmann::json& quality = report["quality"]["clocks"][0];
  EXPECT_EQ(quality["plugin"], "Test Data Server");
  EXPECT_EQ(quality["address"], TellingObserver::kAddress);
  EXPECT_EQ(quality["measurements"], 3);
  // The last offset, 5100 us, in milliseconds. The drift below follows from the first and last:
  // 200 us gained over 400000 us is 500 parts per million.
  EXPECT_DOUBLE_EQ(quality["offset_ms"].get<double>(), 5.1);
  EXPECT_NEAR(quality["drift_ppm"].get<double>(), 500, 1e-6) << "100 us in each 0.2 s";
  EXPECT_DOUBLE_EQ(quality["largest_round_trip_ms"].get<double>(), 1.2);
  // The error is the distance between an offset and the one applied before it: 5000 - 4900 and
  // 5100 - 5000 both give 100 us. Counting the first measurement would give 4.9 ms.
  EXPECT_DOUBLE_EQ(quality["largest_mapping_error_ms"].get<double>(), 0.1)
      << "none was off by the first's offset: there were none before it";
}

TEST_F(RecordingSessionTest, InvalidValuesAreRefusedWithTheirReasons) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SessionConfig&);
    const char* reason;
  };
  const Case cases[] = {
      {"no length", [](SessionConfig& c) { c.seconds = 0; }, "the length must be above 0 s"},
      {"negative wait", [](SessionConfig& c) { c.waitLimit = -1; },
       "the wait limit must not be below 0 s"},
      {"zero time-out", [](SessionConfig& c) { c.callTimeout = 0; },
       "the call time-out must be a length above 0 s"},
      {"a label that names a folder", [](SessionConfig& c) { c.labels.task = "../rest"; },
       "the task label must be letters and digits only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionConfig config = Config(0.3);
    // Shows that the configuration is valid before the change, so the single problem expected
    // afterwards comes from the changed value alone.
    EXPECT_EQ(config.Problems(), std::vector<std::string>{});
    c.change(config);
    EXPECT_EQ(config.Problems(), std::vector<std::string>{c.reason});
    TellingObserver observer;
    RecordingSession session(config, &observer);
    // Run itself checks the configuration, so a caller that never asks for Problems() is refused
    // too, before the output folder is made.
    EXPECT_THROW(session.Run(), RecordingError);
    EXPECT_EQ(session.State(), SessionState::kFailed);
    EXPECT_FALSE(std::filesystem::exists(config.out)) << "nothing was recorded";
  }
}

}  // namespace
}  // namespace lumplg
