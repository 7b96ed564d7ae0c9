// lumplg validate against real servers: the samples and the configurable test servers pass,
// and each faulty server of tests/plugins/faulty fails the checks its fault breaks, no others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_command.h"
#include "support/temp_dir.h"
#include "support/test_servers.h"

namespace {

using lum_test::Quote;
using ::testing::HasSubstr;
using Checks = std::set<std::string>;

// The passing test compares this set for equality with the names in the report, so a check that is
// added, dropped or renamed there fails the test until the set follows. The spelling must be that
// of the report, letter for letter.
const Checks kAllChecks = {"registration",
                           "descriptions",
                           "lifecycle",
                           "transfer complete",
                           "replies",
                           "task memory",
                           "references",
                           "host recording",
                           "stop without start",
                           "start twice",
                           "notify out of sequence",
                           "settings on a missing folder",
                           "concurrent calls",
                           "no process left behind"};

// What one validate run gave back. report stays a null JSON value unless the options were exactly
// --json, and text that does not parse leaves it discarded, which the tests check before they read
// from it.
struct Validation {
  int exitCode = -1;
  // Standard output alone: the 2>&1 that Run appends applies to the braces around the command, and
  // inside them stderr already goes to the side file.
  std::string output;
  nlohmann::json report;
};

// Each test case gets its own fixture and folder, but the runs within one case share them:
// parallel runs use the same registry path and the same TMPDIR, and append to the same stderr
// file.
class LumplgValidateTest : public ::testing::Test {
 protected:
  // Runs validate with the user's registry and temporary folder pointed into the test's folder,
  // so that the test sees whether validate touched either.
  Validation Validate(const std::string& server, const std::string& options = "--json") const {
    // The assignments stand in front of the program, so they hold for that process alone. Changing
    // the environment of the test program instead would reach across the runs that go on in
    // parallel.
    const std::string command = "LUMPLG_REGISTRY=" + Quote(userRegistry.string()) +
                                " TMPDIR=" + Quote(tmp.string()) + " " +
                                Quote(lum_test::BinaryPath("lumplg").string()) + " validate " +
                                Quote(server) + " --seconds 0.5 " + options;
    // Only stdout is the report; a sanitizer's notes go to the side file.
    const auto result =
        lum_test::Run("{ " + command + " 2>>" + Quote((dir.Path() / "stderr").string()) + "; }");
    Validation validation{result.exitCode, result.output, {}};
    // The false argument turns exceptions off: broken JSON gives a discarded value, and the caller
    // can still print the raw output in its failure message.
    if (options == "--json")
      validation.report = nlohmann::json::parse(result.output, nullptr, false);
    return validation;
  }
  // Runs on several threads at once; it and Validate only read the fixture's paths.
  Validation ValidateTestServer(const std::string& file) const {
    return Validate(lum_test::TestServerPath(file).string());
  }

  // Merges the classes into one set, so a check with this result in two classes counts once. A
  // missing key makes at() throw, so a malformed report cannot pass for one without failures.
  static Checks ChecksWith(const nlohmann::json& report, const std::string& result) {
    Checks found;
    for (const auto& entry : report.at("classes")) {
      for (const auto& check : entry.at("checks")) {
        if (check.at("result") == result) found.insert(check.at("name").get<std::string>());
      }
    }
    return found;
  }

  // Gives the detail of the first class that has the check. The fallback text makes a missing
  // check show up as a readable mismatch in the caller.
  static std::string DetailOf(const nlohmann::json& report, const std::string& name) {
    for (const auto& entry : report.at("classes")) {
      for (const auto& check : entry.at("checks")) {
        if (check.at("name") == name) return check.at("detail");
      }
    }
    return "(no such check)";
  }

  // Must stay the first member: userRegistry and tmp are initialized from dir.Path(), and members
  // are initialized in the order of their declaration.
  lum_test::TempDir dir;
  // Only a path. The fixture creates no file there, so one that exists after a run came from the
  // run.
  std::filesystem::path userRegistry = dir.Path() / "user-registry.db";
  std::filesystem::path tmp = [this] {
    std::filesystem::create_directories(dir.Path() / "tmp");
    return dir.Path() / "tmp";
  }();
};

TEST_F(LumplgValidateTest, SamplesAndTestServersPassEveryCheck) {
  const std::vector<std::pair<std::string, std::string>> servers = {
      {"libscripted_events.so", "event"},
      {"libsynthetic_signals.so", "data"},
      {"libtest_event_server.so", "event"},
      {"libtest_data_server.so", "data"},
      {"libtiny_data_server.so", "data"}};
  // If an ASSERT leaves the test early, the futures of std::async wait in their destructors, so
  // the runs end before the fixture removes its members.
  std::vector<std::future<Validation>> runs;
  for (const auto& server : servers) {
    // Without std::launch::async the call could be put off until get(), and the runs would go one
    // after another.
    runs.push_back(std::async(std::launch::async,
                              [this, file = server.first] { return ValidateTestServer(file); }));
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(servers[i].first);
    const Validation validation = runs[i].get();
    // Stops here because at() on a discarded value would throw and hide the output that explains
    // the failure.
    ASSERT_FALSE(validation.report.is_discarded()) << validation.output;
    EXPECT_EQ(validation.exitCode, 0) << validation.output;
    EXPECT_EQ(validation.report.at("server"),
              std::filesystem::canonical(lum_test::TestServerPath(servers[i].first)).string());
    ASSERT_EQ(validation.report.at("classes").size(), 1u);
    const auto& entry = validation.report.at("classes")[0];
    EXPECT_EQ(entry.at("kind"), servers[i].second);
    EXPECT_THAT(entry.at("clsid").get<std::string>(), ::testing::StartsWith("{"));
    Checks names;
    for (const auto& check : entry.at("checks")) {
      names.insert(check.at("name").get<std::string>());
      EXPECT_THAT((Checks{"pass", "warn"}), ::testing::Contains(check.at("result")))
          << check.dump();
      EXPECT_TRUE(check.at("detail").is_string());
    }
    // Proves that each expected check is there and no other; a name that came twice would not show
    // in the set.
    EXPECT_EQ(names, kAllChecks);
  }
}

// failing is the exact set of failed checks, while madeFor and detail look at the reason given for
// one of them.
struct FaultCase {
  std::string fault;  // lib/libfaulty_<fault>.so
  Checks failing;
  std::string madeFor;  // the check the fault was made for
  std::string detail;   // in that check's detail
};

// A fault may break several checks: never_complete must fail both "transfer complete" and "host
// recording". A check that ends in a warning is not in the compared set.
TEST_F(LumplgValidateTest, EachFaultFailsTheChecksItBreaks) {
  // Faults listed with this set, such as zero_rate, must not fail "host recording".
  const Checks replies = {"replies", "start twice", "concurrent calls"};
  // A reply that the host refuses is a loss of its recording too.
  const Checks refused = {"replies", "start twice", "concurrent calls", "host recording"};
  // "replies" is absent on purpose: a crash or an exception in GetData must show as a lifecycle
  // failure and not as a bad reply too.
  const Checks crash = {"lifecycle", "host recording", "start twice", "concurrent calls"};
  // Details are matched as substrings, so an entry fixes only what it quotes: leaked_block demands
  // a count of 1, array_left_on_failure leaves the count open.
  const std::vector<FaultCase> cases = {
      {"no_category", {"registration"}, "registration", "no class under either plug-in category"},
      {"unregister_leaves_class",
       {"registration"},
       "registration",
       "unregistering left {7E57FA17-0000-4000-8000-000000000000} in the registry"},
      {"hang_in_get_info",
       {"descriptions", "host recording"},
       "descriptions",
       "no answer from GetInfo within"},
      {"unknown_status", {"descriptions"}, "descriptions", "unknown status 7"},
      {"failing_start", {"lifecycle", "host recording"}, "lifecycle", "Notify(2) failed"},
      {"segfault_in_get_data", crash, "lifecycle", "in GetData"},
      {"throw_in_get_data", crash, "lifecycle", "an exception left GetData"},
      {"never_complete",
       {"transfer complete", "host recording"},
       "transfer complete",
       "no complete flag"},
      {"count_beyond_block", refused, "replies", "the count 2 for a block of 1 records"},
      {"null_array", refused, "replies", "the count 1 and no array"},
      {"unterminated_text", replies, "replies", "text without a terminator"},
      {"items_beyond_block", refused, "replies", "GetEvents (items) gave the count 2"},
      {"unknown_event_type", replies, "replies", "unknown event type 7"},
      {"negative_event_type", replies, "replies", "unknown event type -1"},
      {"foreign_array", refused, "replies",
       "GetData gave an array that is no task-allocator block"},
      {"zero_rate", replies, "replies", "the rate 0"},
      {"negative_rate", replies, "replies", "the rate -100"},
      {"backwards_times", replies, "replies", "us after"},
      {"unreported_channel", replies, "replies", "which GetChannels did not report"},
      {"leaked_block", {"task memory"}, "task memory", "1 task-allocator block(s) left"},
      {"array_left_on_failure",
       {"transfer complete", "task memory", "host recording"},
       "task memory",
       "task-allocator block(s) left"},
      {"reference_leak", {"references"}, "references", "left 1 reference(s)"},
      {"lingering_child",
       {"no process left behind"},
       "no process left behind",
       "a process started during lifecycle outlived it (ended)"},
  };
  std::vector<std::future<Validation>> runs;
  for (const FaultCase& fault : cases) {
    runs.push_back(std::async(
        std::launch::async,
        [this, file = "libfaulty_" + fault.fault + ".so"] { return ValidateTestServer(file); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].fault);
    const Validation validation = runs[i].get();
    ASSERT_FALSE(validation.report.is_discarded()) << validation.output;
    // The tests tell three exit codes apart: 0 for a passing run, 3 for failed checks and 1 for a
    // path that is refused as no server.
    EXPECT_EQ(validation.exitCode, 3) << validation.output;
    EXPECT_EQ(ChecksWith(validation.report, "fail"), cases[i].failing) << validation.output;
    EXPECT_THAT(DetailOf(validation.report, cases[i].madeFor), HasSubstr(cases[i].detail));
  }
}

// Empty options give the table, so only output is read. The patterns accept any number of spaces
// between the columns.
TEST_F(LumplgValidateTest, TableNamesEachCheckAndItsReason) {
  const Validation validation =
      Validate(lum_test::TestServerPath("libfaulty_unknown_status.so").string(), "");
  EXPECT_EQ(validation.exitCode, 3);
  EXPECT_THAT(validation.output, HasSubstr("{7E57D000-0000-4000-8000-000000000000} (data)"));
  EXPECT_THAT(validation.output, ::testing::ContainsRegex("descriptions +fail +GetStatus gave"));
  EXPECT_THAT(validation.output, ::testing::ContainsRegex("lifecycle +pass"));
}

// A text file named like a library, a path without a file and a folder. For the folder only the
// exit code is checked.
TEST_F(LumplgValidateTest, RefusesWhatIsNoServer) {
  const auto text = dir.WriteFile("not-a-server.so", "just text\n");
  for (const std::string& server :
       {text.string(), (dir.Path() / "missing.so").string(), dir.Path().string()}) {
    SCOPED_TRACE(server);
    const Validation validation = Validate(server, "");
    EXPECT_EQ(validation.exitCode, 1) << validation.output;
  }
  // The runs append with 2>>, so this one file holds the messages of all three.
  std::ifstream said(dir.Path() / "stderr");
  const std::string messages{std::istreambuf_iterator<char>(said), {}};
  EXPECT_THAT(messages, HasSubstr("not-a-server.so' is not a plug-in server"));
  EXPECT_THAT(messages, HasSubstr("missing.so' is not a file"));
}

// The server crashes in GetData, and the run must still clean up. is_empty throws if the folder
// itself is gone, so tmp has to outlive the run.
TEST_F(LumplgValidateTest, LeavesTheUsersRegistryAndNoTemporaryFolder) {
  const Validation validation = ValidateTestServer("libfaulty_segfault_in_get_data.so");
  EXPECT_EQ(validation.exitCode, 3) << validation.output;
  EXPECT_FALSE(std::filesystem::exists(userRegistry));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
