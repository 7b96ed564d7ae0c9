// The lumplg command line itself: where --registry may stand, how a bad number is refused, an
// empty folder shown, the version, output that cannot be written, and the progress a
// recording tells a pipe or a log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "e2e/lumplg_fixture.h"

namespace {

namespace fs = std::filesystem;
using lum_test::Background;
using lum_test::Quote;
using namespace std::chrono_literals;

// How the tests recognise libtest_event_server.so in the JSON list: by its class id, which stays
// the same whatever display name the server is given.
constexpr const char* kEventServerClsid = "{7E57E000-0000-4000-8000-000000000000}";

// The inherited Lumplg() puts --registry after the arguments every time. Tests about where that
// option stands, or about running without it, go through Program instead and place
// RegistryOption() themselves.
class LumplgCliTest : public lum_test::LumplgTest {
 protected:
  // The program with these arguments and nothing added.
  static lum_test::CommandResult Program(const std::string& arguments) {
    // Only the program's path is quoted here. The arguments reach the shell as they are, so a case
    // must quote its own paths.
    return lum_test::Run(Quote(lum_test::BinaryPath("lumplg").string()) + " " + arguments);
  }
  std::string RegistryOption() const { return "--registry " + Quote(registry.string()); }
};

// Two registries, one holding a server and one holding none, make the winning option visible: the
// server's class id is in the list only when the filled registry was the one read.
TEST_F(LumplgCliTest, TheRegistryStandsBeforeOrAfterTheCommandAndTheLaterOneHolds) {
  // Registering with the option in front already tests that place for a command that writes the
  // registry. Were it ignored, the server would be missing from the cases that expect it below.
  const auto registered = Program(RegistryOption() + " register " +
                                  Quote(lum_test::TestServerPath("libtest_event_server.so")));
  ASSERT_EQ(registered.exitCode, 0) << registered.output;
  const std::string filled = RegistryOption();
  // Nothing is ever registered in empty.db, yet listing it must still succeed with exit code 0, as
  // the last case shows.
  const std::string empty = "--registry " + Quote((dir.Path() / "empty.db").string());
  const struct {
    std::string arguments;
    bool listsTheServer;
  } cases[] = {
      {filled + " list --json", true},
      {"list --json " + filled, true},
      {empty + " list --json " + filled, true},
      {filled + " list --json " + empty, false},
  };
  for (const auto& c : cases) {
    const auto listed = Program(c.arguments);
    ASSERT_EQ(listed.exitCode, 0) << c.arguments << "\n" << listed.output;
    // Comparing two booleans checks both directions: with filled first and empty last, finding the
    // class id is the failure.
    EXPECT_EQ(listed.output.find(kEventServerClsid) != std::string::npos, c.listsTheServer)
        << c.arguments << "\n"
        << listed.output;
  }
}

TEST_F(LumplgCliTest, RefusesBadNumbersAndFoldersWithoutARecordingInAFewWords) {
  fs::create_directories(dir.Path() / "empty");
  fs::create_directories(dir.Path() / "other");
  // A folder with an unrelated file must get the same answer as one with nothing in it.
  dir.WriteFile("other/notes.txt", "no recording here");
  // Shared ends of the messages; each case puts the option and the refused text in front. The
  // upper bound, 2592000 seconds, is 30 days.
  const std::string recordSeconds =
      " is not a number of seconds greater than 0 and at most 2592000, or inf (until stopped)";
  const std::string validateSeconds = " is not a number of seconds at least 0.1 and at most 3600";
  // 1e400 is beyond the largest double, about 1.8e308, and must be refused as typed, not taken for
  // the inf that record accepts. The other options refuse inf as well. Each message is only
  // searched for, so an expected text may stop early, as "is not a number" does.
  const struct {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"record --seconds 1e400", "--seconds: 1e400" + recordSeconds},
      {"record --seconds " + std::string(400, '9'),
       "--seconds: 999999999999999999999..." + recordSeconds},
      {"record --seconds -3", "--seconds: -3" + recordSeconds},
      {"record --seconds 0", "--seconds: 0" + recordSeconds},
      {"record --seconds nan", "--seconds: nan" + recordSeconds},
      {"record --seconds -inf", "--seconds: -inf" + recordSeconds},
      {"record --seconds 10s", "--seconds: 10s" + recordSeconds},
      {"record --wait-limit -1",
       "--wait-limit: -1 is not a number of seconds at least 0 and at most 86400"},
      {"record --wait-limit inf", "--wait-limit: inf is not a number"},
      {"record --call-timeout 0",
       "--call-timeout: 0 is not a number of seconds greater than 0 and at most 86400"},
      {"record --call-timeout NaN", "--call-timeout: NaN is not a number"},
      {"validate none.so --seconds 0.05", "--seconds: 0.05" + validateSeconds},
      {"validate none.so --seconds inf", "--seconds: inf" + validateSeconds},
      {"validate none.so --seconds nan", "--seconds: nan" + validateSeconds},
      {"show " + Quote((dir.Path() / "empty").string()), "empty holds no recording"},
      {"show " + Quote((dir.Path() / "other").string()), "other holds no recording"},
  };
  // Catches a number echoed in full. The 400 nines must come back cut short with "...", which
  // stays below 25 digits in a row; uncut, they would match.
  const std::regex longNumber("[0-9]{25}");
  for (const auto& c : cases) {
    const auto result = Program(RegistryOption() + " " + c.arguments);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the arguments in
    // the message tell which case it was.
    EXPECT_EQ(result.exitCode, 1) << c.arguments << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.arguments << "\n"
                                                                << result.output;
    EXPECT_FALSE(std::regex_search(result.output, longNumber)) << result.output;
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(LumplgCliTest, TellsItsVersion) {
  const auto result = Program("--version");
  EXPECT_EQ(result.exitCode, 0);
  // The whole output is compared, so one extra line would fail it. LUMPLG_VERSION is a string
  // literal that the compiler joins to its neighbours.
  EXPECT_EQ(result.output, "lumplg " LUMPLG_VERSION "\n");
}

// Output that cannot be written (here /dev/full) fails the command rather than passing a cut
// list or summary for a whole one; a recording is saved all the same and ends as a loss.
TEST_F(LumplgCliTest, OutputThatCannotBeWrittenFailsTheCommand) {
  Register("libsynthetic_signals.so");
  // Every write to /dev/full fails for lack of space. Only stdout goes there, and the braces keep
  // that redirection to the command itself, so the error message on stderr still reaches
  // result.output.
  const auto ToFullDisk = [](const std::string& commandLine) {
    return lum_test::Run("{ " + commandLine + " > /dev/full; }");
  };
  // Recording comes first because the show command below needs the folder it leaves. Its exit code
  // is 3, a loss, where the commands that only print end with 1.
  const auto recorded = ToFullDisk(Lumplg("record --seconds 1 --out " + Quote(out.string())));
  EXPECT_EQ(recorded.exitCode, 3) << recorded.output;
  // The state is complete despite the exit code: only the printed text was lost, not data.
  EXPECT_NE(lum_test::ReadText(out / "recording.json").find("\"state\": \"complete\""),
            std::string::npos);
  for (const std::string& arguments :
       {Lumplg("list --json"), Lumplg("show " + Quote(out.string())),
        Quote(lum_test::BinaryPath("lumplg").string()) + " --version"}) {
    const auto result = ToFullDisk(arguments);
    EXPECT_EQ(result.exitCode, 1) << arguments << "\n" << result.output;
    EXPECT_NE(result.output.find("lumplg: cannot write the output"), std::string::npos)
        << arguments << "\n"
        << result.output;
  }
}

// A line of its own with the counts, among the lines of a recording that a pipe or a log got.
void ExpectProgressLine(const std::string& output, const std::string& line) {
  // Needing a line break on both sides rejects a line that is redrawn in place or run together
  // with another. The line is a regular expression, so callers must escape a literal | or ?.
  EXPECT_TRUE(std::regex_search(output, std::regex("\n" + line + "\n"))) << output;
}

TEST_F(LumplgCliTest, ARecordingIntoAPipeTellsItsProgressInPlainLines) {
  Register("libscripted_events.so");
  Register("libtest_data_server.so");
  // A plug-in names itself: the name must not move a log reader's cursor.
  const auto recorded =
      lum_test::Run("LUM_TEST_DISPLAY_NAME=" + Quote("Data\x1b[2J\x07Server") + " " +
                    Lumplg("record --seconds 7 --out " + Quote(out.string())));
  ASSERT_EQ(recorded.exitCode, 0) << recorded.output;
  // Escape and bell each become one "?", while the printable "[2J" stays: "Data\x1b[2J\x07Server"
  // reads "Data?[2J?Server". Events may still be 0 at that moment, but samples must be at least 1.
  ExpectProgressLine(recorded.output,
                     R"(recording [0-9.]+ s, [0-9.]+ s left \| Scripted Events: [0-9]+ events )"
                     R"(\| Data\?\[2J\?Server: [1-9][0-9]* samples \| 0 outages)");
  // Nor may it in the summary.
  EXPECT_EQ(recorded.output.find_first_of("\x1b\x07"), std::string::npos) << recorded.output;
}

// What a plug-in names, and so the files and the recording.json named after it, must not move
// a terminal's cursor: record, list, status, show and their errors replace control characters.
TEST_F(LumplgCliTest, PluginTextsReachTheTerminalWithoutControlCharacters) {
  Register("libtest_event_server.so");
  Register("libtest_data_server.so");
  // The event generator never completes, so that the end of the wait names it.
  Behave("Tests.EventServer",
         "complete_after_stop_polls=-1\n"
         "event=0|0|Gr\x1b[31meet\tA\rB||Al\x1b[2Jice|no\rte|Ha\tnd:0:0:le\x1b"
         "ft");
  Behave("Tests.DataServer", "channel=1|100|Fi\x1b[2Jrst|m\tV|x\ry");
  // A shell assignment set before each command line, so both test servers take this name in every
  // case. On output its control characters turn into "?", but in file names into "_", hence
  // Na_[2Jme_X_Y.zrs below.
  const std::string named = "LUM_TEST_DISPLAY_NAME=" + Quote("Na\x1b[2Jme\tX\rY") + " ";
  const std::string waitEnded = "ended (time limit) before Na?[2Jme?X?Y reported";
  // The order matters: the first case records into out, and both show cases read what it left. It
  // exits with 3 because the one-second wait limit runs out on an event generator that never
  // completes.
  const struct {
    std::string arguments;
    int exitCode;
    std::vector<std::string> shown;
  } cases[] = {
      {"record --seconds 1 --wait-limit 1 --out " + Quote(out.string()), 3, {waitEnded}},
      {"list", 0, {"  display name: Na?[2Jme?X?Y\n"}},
      {"status Tests.DataServer",
       0,
       {"Na?[2Jme?X?Y {7E57D000-0000-4000-8000-000000000000}: ready"}},
      {"status " + Quote("Tests.Data\x1b[2JServer"),
       1,
       {"no plug-in is registered as 'Tests.Data?[2JServer'"}},
      {"show " + Quote(out.string()),
       0,
       {"  events  Na?[2Jme?X?Y  {7E57E000", waitEnded, "Na_[2Jme_X_Y.zrs: event-data file",
        "first Gr?[31meet?A?B [1]  third Al?[2Jice [2]  items Ha?nd (le?ft) [3]  \"no?te\"",
        "  fields:  Fi?[2Jrst | m?V | x?y\n"}},
      {"show " + Quote((out / "Na_[2Jme_X_Y.zrs").string()), 0, {"first Gr?[31meet?A?B [1]"}},
  };
  for (const auto& c : cases) {
    const auto result = lum_test::Run(named + Lumplg(c.arguments));
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << "\n" << result.output;
    // Line feeds are left out of the search, since the output needs them between its own lines.
    EXPECT_EQ(result.output.find_first_of("\x1b\r\t"), std::string::npos) << c.arguments << "\n"
                                                                          << result.output;
    for (const std::string& text : c.shown) {
      EXPECT_NE(result.output.find(text), std::string::npos) << c.arguments << "\n"
                                                             << result.output;
    }
  }
}

// settings tells what came of the dialog: saved, or nothing changed and exit status 1.
TEST_F(LumplgCliTest, SettingsSayWhetherTheDialogChangedAnything) {
  Register("libtest_event_server.so");
  Register("libtest_data_server.so");
  Register("libscripted_events.so");
  // Each message ends just before the plug-in's data folder, which the check adds from the case's
  // ProgID.
  const std::string unchanged = " was cancelled or could not be shown; nothing was changed in ";
  const struct {
    const char* progId;
    const char* behaviour;
    int exitCode;
    std::string message;
  } cases[] = {
      {"Tests.EventServer", "", 0, "Settings of Test Event Server are saved in "},
      {"Tests.DataServer", "", 0, "Settings of Test Data Server are saved in "},
      {"Tests.EventServer", "fail=ShowSettingsDialog", 1,
       "lumplg: the settings dialog of Test Event Server" + unchanged},
      {"Tests.DataServer", "fail=ShowSettingsDialog", 1,
       "lumplg: the settings dialog of Test Data Server" + unchanged},
      {"Tests.DataServer", "fail=SaveSettings", 1,
       "lumplg: Test Data Server could not save the settings it was given in "},
      // Its dialog is an editor on a terminal, and there is none here.
      {"Samples.ScriptedEvents", nullptr, 1,
       "lumplg: the settings dialog of Scripted Events" + unchanged},
  };
  for (const auto& c : cases) {
    // Behave overwrites the file, so a failure set for one case does not carry over to the next
    // case of the same plug-in. A null behaviour writes no file at all, for the sample plug-in.
    if (c.behaviour != nullptr) Behave(c.progId, c.behaviour);
    // Taking stdin from /dev/null keeps the result the same when the tests themselves are started
    // from a terminal.
    const auto result = lum_test::Run(Lumplg(std::string("settings ") + c.progId) + " < /dev/null");
    EXPECT_EQ(result.exitCode, c.exitCode) << c.progId << " " << c.behaviour << "\n"
                                           << result.output;
    EXPECT_NE(result.output.find(c.message + (plugins / c.progId).string()), std::string::npos)
        << c.progId << "\n"
        << result.output;
  }
}

TEST_F(LumplgCliTest, InfiniteSecondsRecordUntilStoppedAndTellTheTimeSoFar) {
  Register("libsynthetic_signals.so");
  Background recorder(Lumplg("record --seconds inf --out " + Quote(out.string())),
                      dir.Path() / "output.txt");
  // A line starting with "recording " is a progress line. Waiting for it ensures that the
  // interrupt comes after at least one was printed, which the last check needs.
  ASSERT_TRUE(recorder.WaitForOutput("\nrecording ", 60s)) << recorder.Output();
  recorder.Interrupt();
  // Exit code 2 shows that lumplg handled SIGINT and ended by itself; WaitForExit gives -1 if the
  // signal killed it or the time ran out.
  ASSERT_EQ(recorder.WaitForExit(60s), 2) << recorder.Output();
  const std::string output = recorder.Output();
  EXPECT_NE(output.find("until stopped"), std::string::npos) << output;
  EXPECT_EQ(output.find_first_of("\r\x1b"), std::string::npos) << output;
  // Unlike the pattern for a recording of fixed length, this one has no "s left" after the time,
  // as there is no end to count down to.
  ExpectProgressLine(
      output, R"(recording [0-9.]+ s \| Synthetic Signals: [1-9][0-9]* samples \| 0 outages)");
}

}  // namespace
