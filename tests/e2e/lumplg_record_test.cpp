#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/lumplg_fixture.h"
#include "host/physfile/physfile_reader.h"
#include "support/sqlite_test_util.h"

namespace {

namespace fs = std::filesystem;
using lum_test::Quote;

using lum_test::Background;
using lum_test::ReadText;

class LumplgRecordTest : public lum_test::LumplgTest {};

TEST_F(LumplgRecordTest, RecordsTheSamplePluginsIntoOneFolder) {
  Register("libscripted_events.so");
  Register("libsynthetic_signals.so");
  const auto recorded = lum_test::Run(Lumplg("record --seconds 2 --out " + Quote(out.string()) +
                                             " --coding-scheme " + Quote(CodingScheme().string())));
  ASSERT_EQ(recorded.exitCode, 0) << recorded.output;

  // The script's first five events lie within two seconds, with the scheme's element ids.
  const fs::path events = out / "Scripted Events.zrs";
  // QueryRows joins the columns of a row with '|', so "2|101|2" is first element 2, third element
  // 101, state 2. The seq count starts at 0, so the queries below for event_seq 3 and 1 belong to
  // the fourth and second rows here.
  const auto rows = lum_test::QueryRows(
      events, "SELECT first_element, third_element, state FROM events ORDER BY seq LIMIT 5");
  const std::vector<std::string> expected = {"1|101|1", "2|101|2", "3|101|1", "3|101|1", "4|102|2"};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(lum_test::QueryRows(events, "SELECT element FROM event_items WHERE event_seq = 3"),
            std::vector<std::string>{"204"});
  EXPECT_EQ(lum_test::QueryRows(events,
                                "SELECT element, value FROM event_values "
                                "WHERE event_seq = 1"),
            std::vector<std::string>{"202|1.2"});

  const struct {
    const char* file;
    double rate;
    bool dropout;
  } channels[] = {{"Synthetic Signals c1.pbi", 256, true},
                  {"Synthetic Signals c2.pbi", 32, false},
                  {"Synthetic Signals c3.pbi", 25, false}};
  for (const auto& channel : channels) {
    KCPhyPhysfileReader data;
    ASSERT_TRUE(data.Load(out / channel.file)) << channel.file;
    EXPECT_TRUE(data.IsFinished()) << channel.file;
    // The length may be off by a tenth, as the two seconds are timed on a live run: 512 samples
    // give or take 51.2 at 256 Hz, 50 give or take 5 at 25 Hz.
    EXPECT_NEAR(data.GetNrOfSamples(), 2 * channel.rate, 0.1 * 2 * channel.rate) << channel.file;
    // Samples in the dropout stay in the file without a value, so they count towards the length
    // above. At 256 Hz, 0.3 s makes 76.8, and 74 to 79 pass. The other channels expect 0, with the
    // same margin of 3.
    std::int64_t valueless = 0;
    for (const auto& sample : data.GetSamples()) valueless += sample.HasValue() ? 0 : 1;
    // The default dropout lasts from 1.2 s to 1.5 s.
    EXPECT_NEAR(valueless, channel.dropout ? 0.3 * channel.rate : 0, 3) << channel.file;
  }

  const auto report = nlohmann::json::parse(ReadText(out / "recording.json"));
  // Stop here on a wrong count, because the checks below pick plug-ins by position.
  ASSERT_EQ(report["plugins"].size(), 2u);
  EXPECT_EQ(report["plugins"][0]["name"], "Scripted Events");
  EXPECT_EQ(report["plugins"][0]["files"], nlohmann::json::array({"Scripted Events.zrs"}));
  EXPECT_EQ(report["plugins"][1]["files"].size(), 3u);
  EXPECT_EQ(report["wait"], "complete");
  EXPECT_EQ(report["coding_scheme"]["added"], nlohmann::json::array()) << "the scheme knew all";

  const auto plotted = lum_test::Run(
      Lumplg("plot " + Quote(out.string()) + " -o " + Quote((dir.Path() / "plot.svg").string())));
  ASSERT_EQ(plotted.exitCode, 0) << plotted.output;
  EXPECT_NE(ReadText(dir.Path() / "plot.svg").find("<svg"), std::string::npos);
  const auto shown = lum_test::Run(Lumplg("show " + Quote(out.string())));
  // This count is exact, unlike the margin above: at 256 Hz, samples 308 to 383 fall from 1.2 s up
  // to but not including 1.5 s, which makes 76.
  EXPECT_NE(shown.output.find("76 value-less"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("first Step [3]  third Subject A [101]  items Foot (right) [204]"),
            std::string::npos)
      << shown.output;
}

TEST_F(LumplgRecordTest, NewNamesGetTheNextIdsUnlessTheSchemeIsStrict) {
  Register("libscripted_events.so");
  const auto scheme = dir.WriteFile("scheme.json", R"({"third_names": {"7": "Subject A"}})");
  for (const bool strict : {false, true}) {
    const fs::path folder = out / (strict ? "strict" : "growing");
    const auto recorded = lum_test::Run(
        Lumplg("record --seconds 2 --out " + Quote(folder.string()) + " --coding-scheme " +
               Quote(scheme.string()) + (strict ? " --strict" : "")));
    // Names left out are a loss, told in the summary and among the problems.
    ASSERT_EQ(recorded.exitCode, strict ? 3 : 0) << recorded.output;
    // The first event is "Trial start" by "Subject A" with the item "Condition" ("outdoor").
    const auto first = lum_test::QueryRows(folder / "Scripted Events.zrs",
                                           "SELECT first_element, third_element FROM events "
                                           "WHERE seq = 0");
    const auto items = lum_test::QueryRows(folder / "Scripted Events.zrs",
                                           "SELECT element FROM event_items WHERE event_seq = 0");
    const auto report = nlohmann::json::parse(ReadText(folder / "recording.json"));
    if (strict) {
      EXPECT_EQ(first, std::vector<std::string>{"-1|7"});
      EXPECT_TRUE(items.empty()) << "an item without an element is dropped";
      EXPECT_EQ(report["coding_scheme"]["added"], nlohmann::json::array());
      const std::string missing =
          " names that the coding scheme lacks (--strict) were left out, first and third names as "
          "element -1 and items dropped: first name \"Trial start\", item \"Condition\" "
          "(\"outdoor\")";
      ASSERT_EQ(report["problems"].size(), 1u) << report.dump(2);
      const std::string problem = report["problems"][0];
      EXPECT_NE(problem.find(missing), std::string::npos) << problem;
      EXPECT_GE(std::stoi(problem), 2) << "the names are counted: " << problem;
      EXPECT_NE(recorded.output.find(missing), std::string::npos) << recorded.output;
    } else {
      EXPECT_EQ(first, std::vector<std::string>{"8|7"}) << "ids go on above the highest, 7";
      EXPECT_EQ(items, std::vector<std::string>{"9"});
      EXPECT_EQ(report["coding_scheme"]["first_names"]["8"], "Trial start");
      EXPECT_EQ(report["coding_scheme"]["item_texts"]["9"], "outdoor");
      EXPECT_EQ(report["coding_scheme"]["added"][0]["name"], "Trial start");
      // "Foot" is known from the left step's batch before the right step comes with a new text.
      const auto rightFoot = lum_test::QueryRows(
          folder / "Scripted Events.zrs", "SELECT element FROM event_items WHERE event_seq = 3");
      ASSERT_EQ(rightFoot.size(), 1u) << "the item with the new text is kept";
      EXPECT_EQ(report["coding_scheme"]["item_texts"][rightFoot[0]], "right");
      // "Talk" values "Loudness" onto the element "Volume" and carries a plain "Volume" too: the
      // element made for the value must not hide the plain item.
      const auto volume = lum_test::QueryRows(
          folder / "Scripted Events.zrs", "SELECT element FROM event_items WHERE event_seq = 4");
      ASSERT_EQ(volume.size(), 1u) << "the plain item beside a value for its name is kept";
      EXPECT_EQ(report["coding_scheme"]["items"][volume[0]], "Volume");
      EXPECT_EQ(lum_test::QueryRows(folder / "Scripted Events.zrs",
                                    "SELECT element, value FROM event_values WHERE event_seq = 4"),
                std::vector<std::string>{volume[0] + "|62.5"});
      // The file carries the names of the elements added while it was recorded.
      fs::remove(folder / "recording.json");
      const auto shown =
          lum_test::Run(Lumplg("show " + Quote((folder / "Scripted Events.zrs").string())));
      EXPECT_NE(shown.output.find("first Trial start [8]  third Subject A [7]  items Condition "
                                  "(outdoor) [9]"),
                std::string::npos)
          << shown.output;
    }
  }
}

// The wait is cut short at the end: the stop comes at the length asked for, not at the next
// screen tick (200 ms) after it. The margin leaves room for a loaded machine's wake-up and the
// PreStop call before the stop instant is taken.
TEST_F(LumplgRecordTest, StopsAtTheLengthAskedFor) {
  Register("libtest_data_server.so");
  const auto recorded = lum_test::Run(Lumplg("record --seconds 0.25 --out " + Quote(out.string())));
  ASSERT_EQ(recorded.exitCode, 0) << recorded.output;
  const auto report = nlohmann::json::parse(ReadText(out / "recording.json"));
  const std::int64_t length =
      report["stop_us"].get<std::int64_t>() - report["start_us"].get<std::int64_t>();
  EXPECT_GE(length, 250000 - 1000) << "the wall clock may be slewed by a little";
  EXPECT_LT(length, 250000 + 100000);
}

// Two interrupts do different jobs here: the first ends the recording and starts the wait for the
// last data, the second ends that wait. The data server never reports completion and the wait
// limit is 600 s, so an exit within the 20 s allowed below has to come from the second interrupt.
TEST_F(LumplgRecordTest, PluginsThatFailOrNeverCompleteDoNotKeepTheOthersFromBeingSaved) {
  Register("libscripted_events.so");
  Register("libsynthetic_signals.so");
  Register("libtest_event_server.so");
  Register("libtest_data_server.so");
  Behave("Tests.EventServer", "fail=Notify:1");  // its PreStart fails: it never completes
  Behave("Tests.DataServer", "complete_after_stop_polls=-1");

  Background recorder(Lumplg("record --seconds 30 --wait-limit 600 --out " + Quote(out.string())),
                      dir.Path() / "output.txt");
  // Wait for this line before signalling, as a SIGINT that arrives before the program handles it
  // would simply kill the process.
  ASSERT_TRUE(recorder.WaitForOutput("Ctrl-C stops early", std::chrono::seconds(30)))
      << recorder.Output();
  recorder.Interrupt();
  // The second signal must not follow at once: a SIGINT sent while another is still pending merges
  // with it, and the wait would then go on.
  ASSERT_TRUE(recorder.WaitForOutput("Interrupted", std::chrono::seconds(10))) << recorder.Output();
  recorder.Interrupt();
  // A failed step and a wait that did not complete are losses, not success.
  ASSERT_EQ(recorder.WaitForExit(std::chrono::seconds(20)), 3) << recorder.Output();
  EXPECT_NE(recorder.Output().find("The wait for the last data ended (interrupted)"),
            std::string::npos)
      << recorder.Output();

  const auto report = nlohmann::json::parse(ReadText(out / "recording.json"));
  EXPECT_EQ(report["wait"], "interrupted");
  EXPECT_EQ(report["state"], "incomplete");
  EXPECT_EQ(report["stopped_by"], "SIGINT");
  for (const char* file :
       {"Synthetic Signals c1.pbi", "Synthetic Signals c3.pbi", "Test Data Server c1.pbi"}) {
    KCPhyPhysfileReader data;
    ASSERT_TRUE(data.Load(out / file)) << file;
    EXPECT_TRUE(data.IsFinished()) << file << " is saved";
  }
  EXPECT_TRUE(fs::exists(out / "Scripted Events.zrs"));
  // The report does not follow the order of registration: this server was registered third but
  // stands at index 1. The name is asserted first so that the step checks read the right entry.
  const auto& failing = report["plugins"][1];
  ASSERT_EQ(failing["name"], "Test Event Server");
  EXPECT_EQ(failing["steps"]["PreStart"], false);
  // Close still runs for a plug-in whose PreStart failed.
  EXPECT_EQ(failing["steps"]["Close"], true);
}

// Same stalled server as in the interrupt test, but here the one-second limit ends the wait
// without a signal. The exit code is again 3, and the samples taken so far are in a finished file.
TEST_F(LumplgRecordTest, TheWaitLimitEndsAWaitThatNeverCompletes) {
  Register("libtest_data_server.so");
  Behave("Tests.DataServer", "complete_after_stop_polls=-1");
  const auto recorded =
      lum_test::Run(Lumplg("record --seconds 1 --wait-limit 1 --out " + Quote(out.string())));
  ASSERT_EQ(recorded.exitCode, 3) << recorded.output;
  EXPECT_NE(recorded.output.find("ended (time limit)"), std::string::npos) << recorded.output;
  KCPhyPhysfileReader data;
  ASSERT_TRUE(data.Load(out / "Test Data Server c1.pbi"));
  EXPECT_TRUE(data.IsFinished());
  EXPECT_GT(data.GetNrOfSamples(), 50);
}

// A reply refused as inconsistent and samples beyond what a rate allows are losses that
// recording.json names, with their figures, not a complete recording.
TEST_F(LumplgRecordTest, WhatTheHostsChecksKeptOutOfTheFilesIsALoss) {
  Register("libtest_event_server.so");
  Register("libtest_data_server.so");
  Behave("Tests.EventServer", "events_per_poll=2;reply=GetEvents:count_exceeds_block");
  Behave("Tests.DataServer", "channel=1|100|Test|mV|;repeat_last_sample=20000");
  const auto recorded = lum_test::Run(Lumplg("record --seconds 1 --out " + Quote(out.string())));
  ASSERT_EQ(recorded.exitCode, 3) << recorded.output;

  const auto report = nlohmann::json::parse(ReadText(out / "recording.json"));
  EXPECT_EQ(report["state"], "incomplete");
  const std::string problems = report["problems"].dump();
  EXPECT_NE(problems.find("Test Event Server: 1 reply refused as inconsistent"), std::string::npos)
      << problems;
  EXPECT_NE(problems.find("Test Data Server: channel 1: "), std::string::npos) << problems;
  EXPECT_NE(problems.find(" samples dropped, more or later than its rate"), std::string::npos)
      << problems;
  KCPhyPhysfileReader data;
  ASSERT_TRUE(data.Load(out / "Test Data Server c1.pbi"));
  EXPECT_LT(data.GetNrOfSamples(), 100 * 12 + 16) << "no more than the rate allows";
}

TEST_F(LumplgRecordTest, RefusesWhatItCannotRecordWith) {
  Register("libtest_data_server.so");
  const auto blocker = dir.WriteFile("blocker", "x");
  const auto badScheme = dir.WriteFile("scheme.json", "{\"first_names\": {\"one\": \"Walk\"}}");
  const struct {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"record --seconds 1 --plugin Tests.Nothing", "no plug-in is registered as 'Tests.Nothing'"},
      {"record --seconds 1 --out " + Quote((blocker / "out").string()),
       "cannot make the out folder"},
      {"record --seconds 1 --coding-scheme " + Quote(badScheme.string()), "is not an element id"},
      {"record --seconds 1 --coding-scheme " + Quote((dir.Path() / "none.json").string()),
       "cannot read"},
      // Only a plug-in in a surrogate process can be restarted, and this one runs in-process.
      {"record --seconds 1 --restart",
       "--restart restarts plug-ins that run in a surrogate process, and none of this recording "
       "does: add --isolate, or register their server with --isolated"},
      {"status Tests.Nothing", "no plug-in is registered"},
      {"show " + Quote(blocker.string()), "no .zrs file"},
  };
  for (const auto& c : cases) {
    const auto result = lum_test::Run(Lumplg(c.arguments));
    EXPECT_NE(result.exitCode, 0) << c.arguments;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.arguments << "\n"
                                                                << result.output;
  }
}

}  // namespace
