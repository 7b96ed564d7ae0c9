#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/run_command.h"
#include "support/temp_dir.h"
#include "support/test_servers.h"

namespace {

using lum_test::Quote;

class LumplgRegistryTest : public ::testing::Test {
 protected:
  lum_test::CommandResult Lumplg(const std::string& arguments) const {
    return lum_test::Run(Quote(lum_test::BinaryPath("lumplg").string()) + " " + arguments +
                         " --registry " + Quote(registry.string()));
  }
  static std::string Server(const std::string& name) {
    return Quote(lum_test::TestServerPath(name).string());
  }
  nlohmann::json ListJson(const std::string& options = "") const {
    const auto result = Lumplg("list --json " + options);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return nlohmann::json::parse(result.output);
  }

  lum_test::TempDir dir;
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
  for (const auto& plugin : all) {
    for (const char* key : {"display_name", "company", "copyright", "version"}) {
      EXPECT_TRUE(plugin[key].is_string()) << key;
    }
    EXPECT_FALSE(plugin["display_name"].get<std::string>().empty()) << "asked from the plug-in";
  }
  EXPECT_EQ(ListJson("--kind data").size(), 1u);

  const auto text = Lumplg("list");
  EXPECT_NE(text.output.find("Test Event Server"), std::string::npos) << text.output;

  ASSERT_EQ(Lumplg("unregister " + Server("libtest_event_server.so")).exitCode, 0);
  const nlohmann::json left = ListJson();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["kind"], "data");
}

TEST_F(LumplgRegistryTest, RefusesWhatIsNoServerWithAClearMessage) {
  const auto notALibrary = dir.WriteFile("fake.so", "not a library");
  const struct {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"register " + Quote(notALibrary.string()), "is not a plug-in server"},
      {"register " + Server("libGeneralu.so"), "has no DllRegisterServer"},
      {"unregister " + Quote((dir.Path() / "missing.so").string()), "is not a file"},
  };
  for (const auto& c : cases) {
    const auto result = Lumplg(c.arguments);
    EXPECT_NE(result.exitCode, 0) << c.arguments;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
}

TEST_F(LumplgRegistryTest, ReportsARegistryThatCannotBeWritten) {
  const auto blocker = dir.WriteFile("blocker", "a file where a folder should be");
  registry = blocker / "registry.db";
  const auto result = Lumplg("register " + Server("libtest_event_server.so"));
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("cannot write the registry"), std::string::npos) << result.output;
}

}  // namespace
