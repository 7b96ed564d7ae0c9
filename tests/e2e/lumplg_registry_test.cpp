#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "e2e/run_command.h"
#include "support/registry_lock.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"
#include "support/test_servers.h"

namespace {

using lum_test::Quote;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies of the event server keep this class id whatever their file name, which is why registering
// two copies makes them compete for one class.
constexpr const char* kEventServerClsid = "{7E57E000-0000-4000-8000-000000000000}";

class LumplgRegistryTest : public ::testing::Test {
 protected:
  // shellPrefix comes before the program: "cd DIR &&", "NAME=VALUE".
  lum_test::CommandResult Lumplg(const std::string& arguments,
                                 const std::string& shellPrefix = "") const {
    // The parts form one shell command line, so callers must quote paths inside arguments
    // themselves. A prefix of "cd DIR &&" gives: cd DIR && lumplg register servers/events.so
    // --registry PATH.
    return lum_test::Run(shellPrefix + " " + Quote(lum_test::BinaryPath("lumplg").string()) + " " +
                         arguments + " --registry " + Quote(registry.string()));
  }
  // A copy of a built server under a name of its own, as another build or vendor would ship it.
  std::filesystem::path CopyOfServer(const std::string& server, const std::string& name) const {
    std::ifstream in(lum_test::TestServerPath(server), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Does nothing if the folder is already there, so a test can make several copies.
    std::filesystem::create_directories(dir.Path() / "servers");
    return dir.WriteFile("servers/" + name, bytes);
  }
  static std::string Server(const std::string& name) {
    return Quote(lum_test::TestServerPath(name).string());
  }
  nlohmann::json ListJson(const std::string& options = "") const {
    const auto result = Lumplg("list --json " + options);
    // ASSERT_EQ cannot be used in a method that returns a value. After a failed command the parse
    // still runs, and throws if the output is not JSON.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return nlohmann::json::parse(result.output);
  }

  lum_test::TempDir dir;
  // Must stay below dir, whose path its initializer uses. The file does not exist until the first
  // register, and a test may assign another path to redirect the commands that follow.
  std::filesystem::path registry = dir.Path() / "registry.db";
};

TEST_F(LumplgRegistryTest, RegisterListAndUnregisterBothKinds) {
  EXPECT_EQ(ListJson(), nlohmann::json::array()) << "a missing registry lists nothing";
  ASSERT_EQ(Lumplg("register " + Server("libtest_event_server.so")).exitCode, 0);
  ASSERT_EQ(Lumplg("register " + Server("libtest_data_server.so")).exitCode, 0);

  const nlohmann::json all = ListJson();
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0]["kind"], "events");
  EXPECT_EQ(all[0]["clsid"], "{7E57E000-0000-4000-8000-000000000000}");
  EXPECT_EQ(all[0]["class_name"], "Test Event Server");
  EXPECT_EQ(all[1]["kind"], "data");
  EXPECT_EQ(all[1]["clsid"], "{7E57D000-0000-4000-8000-000000000000}");
  // The name every command that takes a plug-in takes besides the CLSID.
  EXPECT_EQ(all[0].value("progid", ""), "Tests.EventServer");
  EXPECT_EQ(all[1].value("progid", ""), "Tests.DataServer");
  for (const auto& plugin : all) {
    for (const char* key : {"display_name", "company", "copyright", "version"}) {
      EXPECT_TRUE(plugin[key].is_string()) << key;
    }
    EXPECT_FALSE(plugin["display_name"].get<std::string>().empty()) << "asked from the plug-in";
  }
  EXPECT_EQ(ListJson("--kind data").size(), 1u);

  const auto text = Lumplg("list");
  EXPECT_NE(text.output.find("Test Event Server"), std::string::npos) << text.output;
  EXPECT_THAT(text.output,
              HasSubstr("  activation:   in-process\n  ProgID:       Tests.EventServer\n"));

  ASSERT_EQ(Lumplg("unregister " + Server("libtest_event_server.so")).exitCode, 0);
  const nlohmann::json left = ListJson();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["kind"], "data");
}

TEST_F(LumplgRegistryTest, RefusesWhatIsNoServerWithAClearMessage) {
  const auto notALibrary = dir.WriteFile("fake.so", "not a library");
  const std::string behaviour = "LUM_TEST_SERVER_BEHAVIOUR=Tests.DataServer=";
  const struct {
    std::string arguments;
    std::string message;
    std::string shellPrefix;
  } cases[] = {
      {"register " + Quote(notALibrary.string()), "is not a plug-in server", ""},
      {"register " + Server("libGeneralu.so"), "has no DllRegisterServer", ""},
      {"unregister " + Quote((dir.Path() / "missing.so").string()), "is not a file", ""},
      // The server's own code fails in its entry: lumplg survives and says how.
      {"register " + Server("libtest_data_server.so"),
       "did not finish (killed by signal 11 (SIGSEGV) in DllRegisterServer)",
       behaviour + "segfault=DllRegisterServer"},
      {"register --timeout 1 " + Server("libtest_data_server.so"),
       "did not finish (no answer from DllRegisterServer within 1 s)",
       behaviour + "delay=DllRegisterServer:60000"},
  };
  for (const auto& c : cases) {
    const auto result = Lumplg(c.arguments, c.shellPrefix);
    EXPECT_EQ(result.exitCode, 1) << c.arguments;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Registered"), std::string::npos) << result.output;
  }
}

TEST_F(LumplgRegistryTest, ReportsARegistryThatCannotBeWritten) {
  const auto blocker = dir.WriteFile("blocker", "a file where a folder should be");
  // A path beneath a plain file can be neither opened nor created, whatever the user's
  // permissions.
  registry = blocker / "registry.db";
  const auto result = Lumplg("register " + Server("libtest_event_server.so"));
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("cannot write the registry"), std::string::npos) << result.output;
}

TEST_F(LumplgRegistryTest, ARegistryThatCannotBeReadIsAnErrorNotAnEmptyList) {
  // Creates a valid registry first, so that the locked case has a database to hold.
  ASSERT_EQ(Lumplg("register " + Server("libtest_event_server.so")).exitCode, 0);
  struct Case {
    const char* what;
    // Makes the registry unreadable and returns the lock that keeps it so, or null where the
    // damage lasts by itself.
    std::function<std::unique_ptr<lum_test::RegistryLock>()> spoil;
    const char* reason;
  };
  // The order matters: the damaged case points registry at another file for good, so the locked
  // case has to run before it.
  const Case cases[] = {
      // Another process, as lumplg register elsewhere, holds it longer than the wait.
      {"locked", [&] { return std::make_unique<lum_test::RegistryLock>(registry); },
       "database is locked"},
      {"damaged",
       [&] {
         // SQLite checks the header at the start of a file, and a run of 'Z' does not match it.
         registry = dir.WriteFile("damaged.db", std::string(8192, 'Z'));
         return nullptr;
       },
       "file is not a database"},
  };
  for (const Case& c : cases) {
    // The lock must live to the end of this pass, since the commands below have to meet it; it is
    // released before the next case.
    const auto lock = c.spoil();
    const std::string record =
        "record --seconds 1 --out " + Quote((dir.Path() / "recording").string());
    for (const std::string& command :
         {std::string("list"), std::string("list --json --kind data"), record}) {
      // The variable holds for this one command and shortens its wait for the lock to 100 ms.
      const auto result = Lumplg(command, "LUMPLG_REGISTRY_WAIT_MS=100");
      EXPECT_NE(result.exitCode, 0) << c.what << ", " << command;
      EXPECT_THAT(result.output,
                  HasSubstr("cannot read the registry " + registry.string() + ": " + c.reason))
          << c.what << ", " << command;
      EXPECT_THAT(result.output, Not(HasSubstr("No plug-ins"))) << c.what << ", " << command;
    }
  }
}

TEST_F(LumplgRegistryTest, AServerThatCannotBeLoadedIsListedWithTheLoadersReason) {
  const auto gone = CopyOfServer("libtest_event_server.so", "gone.so");
  ASSERT_EQ(Lumplg("register " + Quote(gone.string())).exitCode, 0);
  ASSERT_EQ(Lumplg("register " + Server("libtest_data_server.so")).exitCode, 0);
  // Deleted only after registering, so the registry still holds the path and class name that list
  // prints.
  std::filesystem::remove(gone);
  // The path appears twice: once from lumplg's own wording and once at the start of the loader's
  // message.
  const std::string reason =
      "cannot load " + gone.string() + ": " + gone.string() + ": cannot open shared object file";

  const auto text = Lumplg("list");
  // One server that cannot be opened does not make the whole list fail.
  EXPECT_EQ(text.exitCode, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr(std::string("events  ") + kEventServerClsid +
                                     "  Test Event Server\n  cannot be opened: " + reason))
      << text.output;
  EXPECT_THAT(text.output, HasSubstr("display name: Test Data Server")) << "the other one opens";

  const nlohmann::json listed = ListJson();
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  // The empty default turns a missing "error" key into a failed match instead of an exception.
  EXPECT_THAT(listed[0].value("error", ""), HasSubstr(reason));
  EXPECT_FALSE(listed[1].contains("error")) << listed.dump();
}

TEST_F(LumplgRegistryTest, RegisterStoresTheServersAbsolutePathWhateverTheWorkingFolder) {
  const auto server = CopyOfServer("libtest_event_server.so", "events.so");
  const auto registered =
      Lumplg("register servers/events.so", "cd " + Quote(dir.Path().string()) + " &&");
  ASSERT_EQ(registered.exitCode, 0) << registered.output;
  // Links are resolved here because the temporary folder may itself be reached through one, and
  // the stored path is compared as text.
  const std::string absolute = std::filesystem::canonical(server).string();
  EXPECT_THAT(registered.output, HasSubstr("Registered " + absolute + " in")) << registered.output;
  EXPECT_THAT(lum_test::QueryRows(registry, "SELECT server_path FROM classes"),
              ElementsAre(absolute));
  // This list runs without the cd, so a stored relative path would not be found.
  EXPECT_FALSE(ListJson()[0].contains("error")) << "it opens from another folder";
}

TEST_F(LumplgRegistryTest, RegisterTellsWhichClassesItTakesOverFromAnotherServer) {
  const auto first = std::filesystem::canonical(CopyOfServer("libtest_event_server.so", "a.so"));
  const auto second = std::filesystem::canonical(CopyOfServer("libtest_event_server.so", "b.so"));
  const auto takeoverLine = std::string("takes over ") + kEventServerClsid + " from ";
  struct Step {
    std::filesystem::path server;
    std::string expected;  // empty: no takeover
  };
  // Each step builds on the registry the last one left: a.so finds no owner, b.so takes over from
  // a.so, b.so again changes nothing, and a.so takes the class back. The line break at the end
  // makes sure the path is matched to its end.
  for (const Step& step : {Step{first, ""}, Step{second, takeoverLine + first.string() + "\n"},
                           Step{second, ""}, Step{first, takeoverLine + second.string() + "\n"}}) {
    const auto result = Lumplg("register " + Quote(step.server.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    if (step.expected.empty()) {
      EXPECT_THAT(result.output, Not(HasSubstr("takes over"))) << result.output;
    } else {
      EXPECT_THAT(result.output, HasSubstr(step.expected)) << result.output;
    }
  }
}

}  // namespace
