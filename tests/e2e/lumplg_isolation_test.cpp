// Plug-ins in surrogate processes, driven through the real lumplg: the same files as
// in-process, an outage for a plug-in that crashes, aborts or hangs with everything else
// saved, the registry's mark, and no surrogate left behind a host killed with SIGKILL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/lumplg_fixture.h"
#include "host/general/time.h"
#include "host/physfile/physfile_reader.h"
#include "host/zrsfile/zrs_reader.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using lum_test::Background;
using lum_test::Quote;
using lum_test::ReadText;
using nlohmann::json;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr int kComplete = 0;
constexpr int kLost = 3;

// A command line whose test servers start from behaviours, lines "<ProgID>=<behaviour>": it
// reaches their objects in a surrogate too, which no call of the test can.
std::string WithBehaviours(const std::string& behaviours, const std::string& commandLine) {
  return "env LUM_TEST_SERVER_BEHAVIOUR=" + Quote(behaviours) + " " + commandLine;
}

json Report(const fs::path& folder) {
  return json::parse(ReadText(folder / "recording.json"), nullptr, false);
}

std::vector<ZRSEvent::Event> Events(const fs::path& file) {
  KCZRSZrsReader reader(file.u16string());
  EXPECT_TRUE(reader.Read()) << file;
  return reader.GetEvents();
}

// The events of the first `span` of the recording, which both recordings of a comparison
// cover whole.
std::vector<ZRSEvent::Event> EventsWithin(const fs::path& file, std::int64_t spanUs) {
  std::vector<ZRSEvent::Event> events;
  for (const ZRSEvent::Event& event : Events(file)) {
    if (event.timeOffset.GetMicroseconds() < spanUs) events.push_back(event);
  }
  return events;
}

struct ProcessStat {
  std::string command;  // as the kernel keeps it: 15 characters at most
  std::string state;
  int parent = 0;
  std::string startTime;  // tells a pid's processes apart
};

// What /proc/<pid>/stat says; nothing once the process is gone.
std::optional<ProcessStat> ReadStat(int pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
    return std::nullopt;
  }
  std::istringstream rest(stat.substr(close + 2));
  const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  if (fields.size() < 20) return std::nullopt;  // from the third field, the state, on
  return ProcessStat{stat.substr(open + 1, close - open - 1), fields[0], std::stoi(fields[1]),
                     fields[19]};
}

// The children of pid that run program, each with its start time.
std::map<int, std::string> Children(int pid, const std::string& program) {
  std::map<int, std::string> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = ReadStat(std::stoi(name));
    if (stat && stat->parent == pid && stat->command == program.substr(0, 15)) {
      children[std::stoi(name)] = stat->startTime;
    }
  }
  return children;
}

// Whether the process is gone: no longer there, a zombie, or its pid taken by another one.
bool Gone(int pid, const std::string& startTime) {
  const auto stat = ReadStat(pid);
  return !stat || stat->state == "Z" || stat->startTime != startTime;
}

// The surrogate child of host that serves the class clsid ("{...}") and started last, 0 when
// there is none: a surrogate is told its class on its command line, and one that described the
// class before the recording may still be on its way out.
int SurrogateOf(int host, const std::string& clsid) {
  int newest = 0;
  long long newestStart = -1;
  for (const auto& [pid, startTime] : Children(host, "lumplg-surrogate")) {
    std::string commandLine = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    std::transform(commandLine.begin(), commandLine.end(), commandLine.begin(), ::toupper);
    if (commandLine.find(clsid) == std::string::npos || std::stoll(startTime) <= newestStart) {
      continue;
    }
    newest = pid;
    newestStart = std::stoll(startTime);
  }
  return newest;
}

class LumplgIsolationTest : public lum_test::LumplgTest {
 protected:
  void RegisterSamples() {
    Register("libscripted_events.so");
    Register("libsynthetic_signals.so");
  }

  lum_test::CommandResult Record(const fs::path& folder, const std::string& options,
                                 const std::string& behaviours = "") const {
    return lum_test::Run(WithBehaviours(
        behaviours, Lumplg("record --seconds 2 --out " + Quote(folder.string()) +
                           " --coding-scheme " + Quote(CodingScheme().string()) + " " + options)));
  }

  // Parsed from stdout alone: what goes to stderr (a surrogate's too) is for people.
  json ListJson() const {
    return json::parse(lum_test::Run("(" + Lumplg("list --json") + " 2>/dev/null)").output, nullptr,
                       false);
  }

  // The sample plug-ins' files are there and complete.
  static void ExpectSampleFilesSaved(const fs::path& folder) {
    EXPECT_FALSE(Events(folder / "Scripted Events.zrs").empty()) << folder;
    for (const char* channel : {"c1", "c2", "c3"}) {
      KCPhyPhysfileReader data;
      const fs::path file = folder / (std::string("Synthetic Signals ") + channel + ".pbi");
      EXPECT_TRUE(data.Load(file) && data.IsFinished()) << file;
      EXPECT_GT(data.GetNrOfSamples(), 0) << file;
    }
  }
};

// Both recordings last two seconds at least; where they stop differs with the moment.
TEST_F(LumplgIsolationTest, TheSamplePluginsGiveTheSameFilesIsolatedAsInProcess) {
  RegisterSamples();
  const fs::path inProcess = dir.Path() / "in-process";
  const fs::path isolated = dir.Path() / "isolated";
  const auto plain = Record(inProcess, "");
  ASSERT_EQ(plain.exitCode, kComplete) << plain.output;
  const auto surrogates = Record(isolated, "--isolate");
  ASSERT_EQ(surrogates.exitCode, kComplete) << surrogates.output;

  constexpr std::int64_t kSpanUs = 2000000;
  const auto expectedEvents = EventsWithin(inProcess / "Scripted Events.zrs", kSpanUs);
  EXPECT_FALSE(expectedEvents.empty());
  EXPECT_TRUE(EventsWithin(isolated / "Scripted Events.zrs", kSpanUs) == expectedEvents);

  for (const char* channel : {"c1", "c2", "c3"}) {
    const std::string name = std::string("Synthetic Signals ") + channel + ".pbi";
    SCOPED_TRACE(name);
    KCPhyPhysfileReader expected;
    KCPhyPhysfileReader found;
    ASSERT_TRUE(expected.Load(inProcess / name) && expected.IsFinished());
    ASSERT_TRUE(found.Load(isolated / name) && found.IsFinished());
    EXPECT_EQ(found.GetSampleRate(), expected.GetSampleRate());
    for (const auto field : {KCPhyPhysfile::eFieldFirstText, KCPhyPhysfile::eFieldSecondText,
                             KCPhyPhysfile::eFieldThirdText}) {
      EXPECT_EQ(found.GetField(field), expected.GetField(field));
    }
    const std::int64_t common = std::min(found.GetNrOfSamples(), expected.GetNrOfSamples());
    EXPECT_GE(common, static_cast<std::int64_t>(1.9 * expected.GetSampleRate()));
    for (std::int64_t k = 0; k < common; ++k) {
      ASSERT_EQ(found.GetSamples()[k].GetBits(), expected.GetSamples()[k].GetBits())
          << "sample " << k;
    }
  }

  const json report = Report(isolated);
  for (const json& plugin : report["plugins"]) EXPECT_EQ(plugin["activation"], "isolated");
  EXPECT_EQ(report["outages"], json::array());
  EXPECT_EQ(Report(inProcess)["plugins"][0]["activation"], "in-process");
}

struct FaultCase {
  const char* what;
  std::string behaviours;  // for WithBehaviours
  const char* plugin;      // the one that fails
  const char* clsid;
  const char* cause;  // the start of the outage's cause
};

constexpr const char* kEventServer = "{7E57E000-0000-4000-8000-000000000000}";
constexpr const char* kDataServer = "{7E57D000-0000-4000-8000-000000000000}";

class LumplgOutageTest : public LumplgIsolationTest {
 protected:
  void RegisterAll() {
    RegisterSamples();
    Register("libtest_event_server.so");
    Register("libtest_data_server.so");
  }

  // The lost plug-in held nothing of the others': the recording lasted its length, and every
  // file ends at the stop, the healthy data generators' with samples up to it.
  static void ExpectItsLengthAndFilesEndingAtTheStop(const fs::path& folder, std::int64_t lengthUs,
                                                     const std::string& lost) {
    const json report = Report(folder);
    const std::int64_t stop = report["stop_us"].get<std::int64_t>();
    const std::int64_t length = stop - report["start_us"].get<std::int64_t>();
    EXPECT_GE(length, lengthUs - 1000) << "the wall clock may be slewed by a little";
    EXPECT_LT(length, lengthUs + 500000);
    for (const std::string plugin : {"Synthetic Signals", "Test Data Server"}) {
      if (plugin == lost) continue;
      EXPECT_GT(lum_test::EndOf(folder / (plugin + " c1.pbi")), stop - 250000) << plugin;
    }
    lum_test::ExpectFilesEndAtTheStop(folder);
  }

  // The fault ended the surrogate, never the host: the outage is named in the summary, in
  // recording.json and by show; everything else is saved, and the wait for the last data did
  // not wait for the lost plug-in.
  void RecordWithOutage(const FaultCase& c, const std::string& options) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.Path() / c.what;
    const auto recorded = Record(folder, "--isolate --wait-limit 60 " + options, c.behaviours);
    EXPECT_EQ(recorded.exitCode, kLost) << recorded.output;
    EXPECT_THAT(recorded.output, HasSubstr(std::string(c.plugin) + ": outage ")) << recorded.output;
    EXPECT_THAT(recorded.output, HasSubstr(c.cause));

    const json report = Report(folder);
    ASSERT_TRUE(report.is_object()) << recorded.output;
    EXPECT_EQ(report["state"], "incomplete");
    EXPECT_EQ(report["wait"], "outage") << "the wait stops once only the lost one is awaited";
    ASSERT_EQ(report["outages"].size(), 1u) << report["outages"].dump();
    const json& outage = report["outages"][0];
    EXPECT_EQ(outage["plugin"], c.plugin);
    EXPECT_EQ(outage["clsid"], c.clsid);
    EXPECT_THAT(outage["cause"].get<std::string>(), HasSubstr(c.cause));
    EXPECT_GE(outage["time_us"].get<std::int64_t>(), report["start_us"].get<std::int64_t>());
    EXPECT_THAT(report["problems"].dump(), HasSubstr(std::string(c.plugin) + ": outage "));
    ExpectSampleFilesSaved(folder);
    ExpectItsLengthAndFilesEndingAtTheStop(folder, 2000000, c.plugin);

    const auto shown = lum_test::Run(Lumplg("show " + Quote(folder.string())));
    EXPECT_THAT(shown.output, HasSubstr(std::string("outage: ") + c.plugin + " " + c.clsid))
        << shown.output;
  }
};

TEST_F(LumplgOutageTest, ACrashOrAnAbortIsAnOutageAndEverythingElseIsSaved) {
  RegisterAll();
  const FaultCase cases[] = {
      {"segfault in GetData 1 s in",
       "Tests.DataServer=channel=1|1000|Busy|mV|;faults_after_us=1000000;segfault=GetData",
       "Test Data Server", kDataServer, "killed by signal 11 (SIGSEGV) in GetData"},
      {"abort in Stop", "Tests.EventServer=events_per_poll=2;abort=Stop", "Test Event Server",
       kEventServer, "killed by signal 6 (SIGABRT) in Stop"},
  };
  for (const FaultCase& c : cases) RecordWithOutage(c, "");
}

// A hang, also in a step that every plug-in takes, holds only the plug-in that hangs.
TEST_F(LumplgOutageTest, AHangIsEndedByTheCallTimeLimit) {
  RegisterAll();
  const FaultCase cases[] = {
      {"hang in GetEvents", "Tests.EventServer=delay=GetEvents:3600000", "Test Event Server",
       kEventServer, "no answer to GetEvents within 1"},
      {"hang in Start", "Tests.EventServer=events_per_poll=2;delay=Start:3600000",
       "Test Event Server", kEventServer, "no answer to Start within 1"},
      {"hang in PreStop", "Tests.EventServer=events_per_poll=2;delay=Notify:6:3600000",
       "Test Event Server", kEventServer, "no answer to Notify within 1"},
      {"hang in Stop", "Tests.EventServer=events_per_poll=2;delay=Stop:3600000",
       "Test Event Server", kEventServer, "no answer to Stop within 1"},
  };
  for (const FaultCase& c : cases) RecordWithOutage(c, "--call-timeout 1");
}

// A surrogate that is stopped (SIGSTOP) answers nothing: the recording still stops at its length,
// or at a signal's instant, and ends once the call limit has made it an outage.
TEST_F(LumplgOutageTest, AStoppedSurrogateHoldsOnlyItsOwnPlugin) {
  RegisterAll();
  const struct {
    const char* what;
    double seconds;
    bool signalled;  // SIGTERM once the surrogate is stopped
  } cases[] = {{"to its length", 2, false}, {"by a signal", 30, true}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.Path() / c.what;
    Background recorder(
        WithBehaviours("Tests.EventServer=events_per_poll=2",
                       Lumplg("record --isolate --call-timeout 3 --seconds " +
                              std::to_string(c.seconds) + " --out " + Quote(folder.string()))),
        dir.Path() / (std::string(c.what) + ".txt"));
    ASSERT_TRUE(recorder.WaitForOutput("Ctrl-C stops early", seconds(30))) << recorder.Output();
    const int surrogate = SurrogateOf(recorder.Pid(), kEventServer);
    ASSERT_GT(surrogate, 0) << recorder.Output();
    kill(surrogate, SIGSTOP);
    const std::int64_t signalledUs = KCGenTime::Now().GetMicroseconds();
    if (c.signalled) recorder.Signal(SIGTERM);
    // Within the call limit of a call that began before the stop, and saving.
    const int status = recorder.WaitForExit(seconds(3 + 10));
    kill(surrogate, SIGKILL);  // not to outlive the test
    ASSERT_EQ(status, kLost) << recorder.Output();
    const json report = Report(folder);
    ASSERT_EQ(report["outages"].size(), 1u) << report.dump();
    EXPECT_EQ(report["outages"][0]["plugin"], "Test Event Server");
    if (c.signalled) {
      EXPECT_EQ(report["stopped_by"], "SIGTERM");
      EXPECT_LT(report["stop_us"].get<std::int64_t>(), signalledUs + 500000)
          << "the stop is the signal's instant";
    }
    const std::int64_t length =
        c.signalled ? report["stop_us"].get<std::int64_t>() - report["start_us"].get<std::int64_t>()
                    : static_cast<std::int64_t>(c.seconds * 1e6);
    ExpectItsLengthAndFilesEndingAtTheStop(folder, length, "Test Event Server");
  }
}

// A plug-in that crashes or hangs while it describes itself in its surrogate has an outage as in
// any other call, and the recording goes on with the object it records with; without the name
// it never gave it is named by its ProgID, as one is that gives none in process.
TEST_F(LumplgOutageTest, ALostDescriptionIsAnOutageAndTheProgIdNamesThePlugin) {
  Register("libtest_event_server.so");
  struct Case {
    const char* what;
    const char* fault;
    const char* options;
    const char* cause;  // none: no outage
  };
  const Case cases[] = {
      {"segfault in GetInfo", "segfault=GetInfo", "--isolate",
       "killed by signal 11 (SIGSEGV) in GetInfo"},
      {"hang in GetInfo", "delay=GetInfo:3600000", "--isolate --call-timeout 1",
       "no answer to GetInfo within 1 s"},
      {"no name in process", "display_name=", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.Path() / c.what;
    const auto recorded =
        Record(folder, c.options, std::string("Tests.EventServer=events_per_poll=2;") + c.fault);
    EXPECT_EQ(recorded.exitCode, c.cause != nullptr ? kLost : kComplete) << recorded.output;
    const json report = Report(folder);
    ASSERT_TRUE(report.is_object()) << recorded.output;
    EXPECT_EQ(report["plugins"][0]["name"], "Tests.EventServer");
    EXPECT_FALSE(Events(folder / "Tests.EventServer.zrs").empty());
    EXPECT_EQ(report["wait"], "complete");
    if (c.cause == nullptr) {
      EXPECT_EQ(report["outages"], json::array());
      continue;
    }
    EXPECT_EQ(report["state"], "incomplete");
    ASSERT_EQ(report["outages"].size(), 1u) << report["outages"].dump();
    EXPECT_EQ(report["outages"][0]["plugin"], "Tests.EventServer");
    EXPECT_EQ(report["outages"][0]["clsid"], kEventServer);
    EXPECT_EQ(report["outages"][0]["cause"], c.cause);
  }
}

// Restarted, the plug-in is told again what it had been told and delivers to the end: the wait
// for the last data completes with it.
TEST_F(LumplgOutageTest, ARestartedPluginGoesOnRecording) {
  RegisterAll();
  const fs::path folder = dir.Path() / "restarted";
  const auto recorded =
      Record(folder, "--isolate --restart --wait-limit 60",
             "Tests.DataServer=channel=1|1000|Busy|mV|;faults_after_us=1000000;segfault=GetData");
  EXPECT_EQ(recorded.exitCode, kLost) << recorded.output;
  EXPECT_THAT(recorded.output, HasSubstr("; restarted; the recording goes on with it"));
  const json report = Report(folder);
  ASSERT_TRUE(report.is_object()) << recorded.output;
  EXPECT_EQ(report["wait"], "complete") << recorded.output;
  ASSERT_GE(report["outages"].size(), 1u);
  EXPECT_EQ(report["outages"][0]["cause"], "killed by signal 11 (SIGSEGV) in GetData; restarted");
  ExpectSampleFilesSaved(folder);
  // Its times go on from where the recording is: the restart is a gap, not a jump back.
  KCPhyPhysfileReader busy;
  ASSERT_TRUE(busy.Load(folder / "Test Data Server c1.pbi") && busy.IsFinished());
  std::int64_t valueless = 0;
  for (std::int64_t k = 0; k < busy.GetNrOfSamples(); ++k) {
    valueless += busy.GetSamples()[k].HasValue() ? 0 : 1;
  }
  EXPECT_GT(valueless, 0);
  EXPECT_GT(busy.GetNrOfSamples(), 1500);
  EXPECT_LT(busy.GetNrOfSamples(), 3000) << "samples after the restart stand at their times";
}

TEST_F(LumplgIsolationTest, ARegisteredMarkIsListedAndTakesThePluginOutOfProcess) {
  Register("libscripted_events.so");
  const std::string server = Quote(lum_test::TestServerPath("libtest_data_server.so").string());
  const auto marked = lum_test::Run(Lumplg("register --isolated " + server));
  ASSERT_EQ(marked.exitCode, 0) << marked.output;
  EXPECT_THAT(marked.output, HasSubstr("isolated"));

  const auto listed = lum_test::Run(Lumplg("list"));
  EXPECT_THAT(listed.output, HasSubstr("Scripted Events\n  display name: Scripted Events"));
  EXPECT_THAT(listed.output,
              ::testing::ContainsRegex("Test Data Server\n(  .*\n){4}  activation:   isolated\n"))
      << listed.output;
  EXPECT_THAT(listed.output, HasSubstr("activation:   in-process")) << listed.output;
  const json listedJson = ListJson();
  ASSERT_EQ(listedJson.size(), 2u) << listedJson.dump();
  EXPECT_EQ(listedJson[0]["activation"], "in-process");
  EXPECT_EQ(listedJson[1]["activation"], "isolated");

  // Without --isolate only the marked class leaves the host: its crash is an outage.
  const auto recorded = Record(out, "", "Tests.DataServer=faults_after_us=500000;segfault=GetData");
  EXPECT_EQ(recorded.exitCode, kLost) << recorded.output;
  const json report = Report(out);
  EXPECT_EQ(report["plugins"][0]["activation"], "in-process");
  EXPECT_EQ(report["plugins"][1]["activation"], "isolated");
  ASSERT_EQ(report["outages"].size(), 1u) << recorded.output;
  EXPECT_FALSE(Events(out / "Scripted Events.zrs").empty());

  // So --restart means something without --isolate too: it brings the marked class back.
  const auto restarted = Record(dir.Path() / "restarted", "--restart",
                                "Tests.DataServer=faults_after_us=500000;segfault=GetData");
  EXPECT_THAT(restarted.output, HasSubstr("; restarted; the recording goes on with it"));

  // What register says holds: without the flag the mark goes.
  ASSERT_EQ(lum_test::Run(Lumplg("register " + server)).exitCode, 0);
  const json relisted = ListJson();
  EXPECT_EQ(relisted[1]["activation"], "in-process") << relisted.dump();
}

// What lumplg keys printed after label, to the end of its line.
std::string PrintedAfter(const std::string& output, const std::string& label) {
  const auto at = output.find(label);
  if (at == std::string::npos) return "";
  const auto from = at + label.size();
  return output.substr(from, output.find_first_of(",\n", from) - from);
}

// A class of an agent is registered as the agent describes it, listed, recorded through the
// agent and unregistered by its ProgID; an agent that shows another certificate is refused.
TEST_F(LumplgIsolationTest, AClassOfAnAgentIsRegisteredListedRecordedAndUnregistered) {
  const fs::path agentKeys = dir.Path() / "agent-keys";
  const fs::path hostKeys = dir.Path() / "host-keys";
  const lum_test::ScopedEnv hostIdentity("LUMPLG_KEYS", hostKeys.string());
  const std::string lumplg = Quote(lum_test::BinaryPath("lumplg").string());
  const auto hostMade = lum_test::Run(lumplg + " keys");
  const auto agentMade = lum_test::Run(lumplg + " keys --dir " + Quote(agentKeys.string()));
  ASSERT_EQ(hostMade.exitCode + agentMade.exitCode, 0) << hostMade.output << agentMade.output;
  const std::string hostPin = PrintedAfter(hostMade.output, "fingerprint: ");
  const std::string agentPin = PrintedAfter(agentMade.output, "fingerprint: ");
  const std::string agentCertificate = PrintedAfter(agentMade.output, "certificate: ");
  const fs::path hosts = dir.Path() / "hosts";
  std::ofstream(hosts) << hostPin << " this host\n";
  const fs::path agentRegistry = dir.Path() / "agent.db";
  const std::string server = Quote(lum_test::TestServerPath("libtest_data_server.so").string());
  ASSERT_EQ(
      lum_test::Run(lumplg + " register " + server + " --registry " + Quote(agentRegistry.string()))
          .exitCode,
      0);
  lum_test::Background agent(lumplg + " agent --listen 127.0.0.1:0 --authorized " +
                                 Quote(hosts.string()) + " --keys " + Quote(agentKeys.string()) +
                                 " --registry " + Quote(agentRegistry.string()),
                             dir.Path() / "agent.txt");
  ASSERT_TRUE(agent.WaitForOutput("fingerprint", seconds(20))) << agent.Output();
  const std::string address = PrintedAfter(agent.Output(), "listening on ");
  const std::string remote = "register --remote " + address + " ";

  const auto refused =
      lum_test::Run(Lumplg(remote + "--agent-fingerprint " + hostPin + " Tests.DataServer"));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.output,
              HasSubstr("cannot register 'Tests.DataServer' of the agent at " + address +
                        ": the agent at " + address + " showed the certificate " + agentPin));
  const auto unknown =
      lum_test::Run(Lumplg(remote + "--agent-fingerprint " + agentPin + " Tests.Nothing"));
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_THAT(unknown.output, HasSubstr("cannot register 'Tests.Nothing' of the agent at"));
  const auto registered = lum_test::Run(
      Lumplg(remote + "--agent-cert " + Quote(agentCertificate) + " Tests.DataServer"));
  ASSERT_EQ(registered.exitCode, 0) << registered.output;
  EXPECT_THAT(registered.output, HasSubstr("(Test Data Server) of the agent at " + address));

  const std::string activation = "remote " + address;
  EXPECT_THAT(lum_test::Run(Lumplg("list")).output, HasSubstr("activation:   " + activation));
  const json listed = ListJson();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["activation"], activation);
  EXPECT_EQ(listed[0]["display_name"], "Test Data Server") << "described through the agent";
  const auto recorded = Record(out, "");
  EXPECT_EQ(recorded.exitCode, kComplete) << recorded.output;
  EXPECT_EQ(Report(out)["plugins"][0]["activation"], activation);

  const auto unregistered = lum_test::Run(Lumplg("unregister Tests.DataServer"));
  EXPECT_EQ(unregistered.exitCode, 0) << unregistered.output;
  EXPECT_TRUE(ListJson().empty());
  EXPECT_EQ(lum_test::Run(Lumplg("unregister Tests.DataServer")).exitCode, 1);
}

// What a plug-in prints never becomes part of lumplg's output, in process or in a surrogate: it
// joins the messages on stderr.
TEST_F(LumplgIsolationTest, APluginThatPrintsLeavesTheOutputWhole) {
  const std::string server = Quote(lum_test::TestServerPath("libtest_data_server.so").string());
  const fs::path messages = dir.Path() / "messages.txt";
  for (const bool isolated : {false, true}) {
    SCOPED_TRACE(isolated ? "isolated" : "in-process");
    ASSERT_EQ(
        lum_test::Run(Lumplg(std::string("register ") + (isolated ? "--isolated " : "") + server))
            .exitCode,
        0);
    const auto listed = lum_test::Run(
        "(" + WithBehaviours("Tests.DataServer=print=GetInfo", Lumplg("list --json")) + " 2>" +
        Quote(messages.string()) + ")");
    EXPECT_EQ(listed.exitCode, 0);
    const json parsed = json::parse(listed.output, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << listed.output;
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["activation"], isolated ? "isolated" : "in-process");
    EXPECT_THAT(ReadText(messages), HasSubstr("test server: GetInfo prints, as told"));
  }
}

TEST_F(LumplgIsolationTest, AHostKilledWithSigkillLeavesNoSurrogateBehind) {
  RegisterSamples();
  Background recorder(Lumplg("record --isolate --seconds 60 --out " + Quote(out.string())),
                      dir.Path() / "killed.txt");
  ASSERT_TRUE(recorder.WaitForOutput("Ctrl-C stops early", seconds(30))) << recorder.Output();
  // The recording's two plug-ins, each in a surrogate of its own.
  std::map<int, std::string> surrogates;
  const auto found = std::chrono::steady_clock::now() + seconds(30);
  while (surrogates.size() < 2 && std::chrono::steady_clock::now() < found) {
    surrogates = Children(recorder.Pid(), "lumplg-surrogate");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(surrogates.size(), 2u) << recorder.Output();

  recorder.Signal(SIGKILL);
  recorder.WaitForExit(seconds(10));
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  auto alive = surrogates;
  while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(alive, [](const auto& process) { return Gone(process.first, process.second); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(alive.empty()) << alive.size() << " surrogate(s) outlived their host";
  for (const auto& [pid, startTime] : alive) kill(pid, SIGKILL);  // not to outlive the test
}

}  // namespace
