/*
 * Tests the service that lists registered plug-ins by category and opens them by class identifier.
 * A listing finds the classes of a category, creates each plug-in to ask for its description,
 * releases it and appends an entry to the caller's list. The first fixture registers classes whose
 * server is mostly absent, to show what remains when creation fails; the second registers the real
 * test servers and uses their settings and live object count to check descriptions and releases.
 */
#include "registry/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "com/plugin_interfaces.h"
#include "host/comutils/utils.h"
#include "plugins/basic/test_interface.h"
#include "plugins/test_server_control.h"
#include "support/com_scope.h"
#include "support/registry_lock.h"
#include "support/scoped_env.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"

namespace {

using ::testing::HasSubstr;

// The path class does the conversion from UTF-16, since the expected substrings and the failure
// messages are narrow strings.
std::string Utf8(const std::u16string& text) { return std::filesystem::path(text).string(); }

class ServiceTest : public ::testing::Test {
 protected:
  // A class registered under a category, served from serverPath (which may not exist).
  static KCGenGUID RegisterClass(const CATID& category, const std::u16string& className,
                                 const std::string& serverPath) {
    // A new identifier for each call keeps classes apart although they all share the ProgIDs T.1
    // and T.
    const KCGenGUID clsid(KCGenGUID::eCreateModeNew);
    EXPECT_EQ(
        CoRegisterClassServer(clsid.AsGUID(), className.c_str(), u"T.1", u"T", serverPath.c_str()),
        S_OK);
    EXPECT_EQ(CoRegisterClassImplCategory(clsid.AsGUID(), category), S_OK);
    return clsid;
  }

  // Members are destroyed in reverse order: the service goes first, then COM, and the temporary
  // registry last, so that both still have it while they shut down.
  lum_test::TempRegistry registry;
  lum_test::ComScope com;
  KACPlgService service;
};

TEST_F(ServiceTest, InitRegistersBothCategoriesWithTheirNames) {
  ASSERT_TRUE(KACPlgService::Init());
  const std::pair<CATID, std::u16string> expected[] = {
      {CATID_LumExternalEventGenerators, u"Lum External Event Generators"},
      {CATID_LumExternalDataGenerators, u"Lum External Data Generators"}};
  for (const auto& [catid, name] : expected) {
    // CoGetCategoryName allocates the name and the caller frees it, so the text is compared before
    // CoTaskMemFree.
    char16_t* registered = nullptr;
    ASSERT_EQ(CoGetCategoryName(catid, &registered), S_OK);
    EXPECT_EQ(std::u16string(registered), name);
    CoTaskMemFree(registered);
  }
}

TEST_F(ServiceTest, InitFailsWhenTheRegistryCannotBeWritten) {
  // The parent of this path is a regular file, so no database can be opened or created below it.
  registry.PointAt(registry.Dir().WriteFile("plain-file", "x") / "registry.db");
  EXPECT_FALSE(KACPlgService::Init());
}

TEST_F(ServiceTest, AnEmptyCategoryLeavesTheListAlone) {
  // Two entries are there beforehand because the return value is the size of the whole list, not
  // the number added: with nothing found it is 2, not 0.
  std::vector<KACPlgPluginInfo> list(2);
  EXPECT_EQ(service.EnumPlugins(Plg::ePluginTypeEventGenerator, &list), 2u);
  EXPECT_EQ(service.EnumPlugins(Plg::ePluginTypeDataGenerator, &list), 2u);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(ServiceTest, PluginsThatCannotBeCreatedAreListedWithEmptyTexts) {
  ASSERT_EQ(CoRegisterServer(lum_test::TestServerPath("basic_server.so").c_str()), S_OK);
  // A class without the event generator interface, and one whose server is gone.
  ASSERT_EQ(CoRegisterClassImplCategory(CLSID_BasicServer, CATID_LumExternalEventGenerators), S_OK);
  const KCGenGUID missing =
      RegisterClass(CATID_LumExternalEventGenerators, u"Missing", "/nowhere/gone.so");

  std::vector<KACPlgPluginInfo> list;
  ASSERT_EQ(service.EnumPlugins(Plg::ePluginTypeEventGenerator, &list), 2u);
  EXPECT_EQ(list[0].GetClsid(), KCGenGUID(CLSID_BasicServer)) << "registration order";
  EXPECT_EQ(list[1].GetClsid(), missing);
  EXPECT_EQ(list[1].GetClassName(), u"Missing");
  for (const KACPlgPluginInfo& info : list) {
    EXPECT_EQ(info.GetType(), Plg::ePluginTypeEventGenerator);
    EXPECT_EQ(info.GetDisplayName(), u"");
    EXPECT_EQ(info.GetCompany(), u"");
    EXPECT_EQ(info.GetVersion(), u"");
  }
}

TEST_F(ServiceTest, OtherTypesListTheNullCategoryAndCreateNothing) {
  // Type 5 is neither the event nor the data generator type, so the lookup falls to GUID_NULL, and
  // the entry keeps the 5 it was asked with.
  const KCGenGUID clsid = RegisterClass(GUID_NULL, u"Odd", "/nowhere/odd.so");
  std::vector<KACPlgPluginInfo> list;
  EXPECT_EQ(service.EnumPlugins(static_cast<Plg::EPluginType>(5), &list), 1u);
  EXPECT_EQ(list[0].GetClsid(), clsid);
  EXPECT_EQ(list[0].GetType(), 5);
}

TEST_F(ServiceTest, ACheckedListOfARegistryThatCannotBeReadFailsAndAddsNothing) {
  RegisterClass(CATID_LumExternalEventGenerators, u"Listed", "/nowhere/listed.so");
  // Shortens the wait for a locked registry to 50 ms, so that the locked case fails quickly.
  const lum_test::ScopedEnv wait("LUMPLG_REGISTRY_WAIT_MS", "50");
  struct Case {
    const char* what;
    // Makes the registry unreadable and returns the lock that keeps it so, or null where no lock
    // is needed.
    std::function<std::unique_ptr<lum_test::RegistryLock>()> spoil;
    const char* reason;
  };
  // The damaged case must come last: it points the registry at another file and nothing points it
  // back.
  const Case cases[] = {
      {"locked past the wait",
       [&] { return std::make_unique<lum_test::RegistryLock>(registry.File()); },
       "database is locked"},
      {"damaged",
       [&] {
         // A file of 4096 letters lacks the header that SQLite expects at the start of a database.
         registry.PointAt(registry.Dir().WriteFile("damaged.db", std::string(4096, 'Z')));
         return nullptr;
       },
       "file is not a database"},
  };
  for (const Case& c : cases) {
    // Held until the end of this pass, so the checked and the unchecked calls for both types meet
    // the same lock.
    const auto lock = c.spoil();
    for (const auto type : {Plg::ePluginTypeEventGenerator, Plg::ePluginTypeDataGenerator}) {
      std::vector<KACPlgPluginInfo> list(1);
      std::u16string error;
      EXPECT_FALSE(service.EnumPluginsChecked(type, &list, &error)) << c.what;
      EXPECT_EQ(list.size(), 1u) << c.what;
      EXPECT_THAT(Utf8(error), HasSubstr(c.reason)) << c.what;
      // The unchecked call returns 1, the entry already there, so its result alone does not tell a
      // failed read from an empty category.
      EXPECT_EQ(service.EnumPlugins(type, &list), 1u) << c.what << ": the unchecked list as before";
    }
  }
}

TEST_F(ServiceTest, OpeningAnUnknownClassGivesAnInvalidWrapperAndTheReason) {
  const KCGenGUID unknown(KCGenGUID::eCreateModeNew);
  const auto events = service.GetExternalEventGeneratorThread(unknown);
  // Read before the data generator is requested, because that call fails too and could replace the
  // text.
  EXPECT_THAT(Utf8(KCCuUtils::GetLastErrorText()),
              HasSubstr(Utf8(unknown.ToString()) + " is not registered"));
  const auto data = service.GetExternalDataGeneratorThread(unknown);
  // A failed open still returns a wrapper object, and the pointers are checked before they are
  // dereferenced.
  ASSERT_TRUE(events && data);
  EXPECT_FALSE(events->IsValid());
  EXPECT_FALSE(data->IsValid());
  EXPECT_EQ(data->GetStatus(), Plg::eStatusError);
}

// The real test servers, created through CoCreateInstance and their vtables.
class ServiceWithServersTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Registering the server adds its own class and RegisterTestClass adds index 1, which gives
    // two classes in each category. The counts in the tests below rest on this.
    for (TestServerKind kind : {TestServerKind::kEvent, TestServerKind::kData}) {
      const std::string path = lum_test::TestServerPath(TestServerFileName(kind)).string();
      ASSERT_EQ(CoRegisterServer(path.c_str()), S_OK);
      ASSERT_EQ(RegisterTestClass(kind, 1, path.c_str()), S_OK);
    }
    // Clears earlier settings, as the tests configure the same classes in different ways.
    events.Reset();
  }

  // Uses the same file that SetUp registers, so its settings and object count apply to the
  // plug-ins the service creates.
  TestServer events{lum_test::TestServerPath(TestServerFileName(TestServerKind::kEvent)).string()};
};

TEST_F(ServiceWithServersTest, ListsEachPluginWithItsOwnDescriptionAndReleasesIt) {
  // Only index 1 is configured; index 0 keeps its default name, which shows that the descriptions
  // are not mixed up.
  events.Configure(1, "display_name=Second;company=Maker;copyright=(c) Maker;version=2.5");
  std::vector<KACPlgPluginInfo> list;
  ASSERT_EQ(service.EnumPlugins(Plg::ePluginTypeEventGenerator, &list), 2u);
  EXPECT_EQ(list[0].GetClassName(), u"Test Event Server");
  EXPECT_EQ(list[0].GetDisplayName(), u"Test Event Server");
  EXPECT_EQ(list[1].GetClsid(), KCGenGUID(TestClassId(TestServerKind::kEvent, 1)));
  EXPECT_EQ(list[1].GetDisplayName(), u"Second");
  EXPECT_EQ(list[1].GetCompany(), u"Maker");
  EXPECT_EQ(list[1].GetCopyright(), u"(c) Maker");
  EXPECT_EQ(list[1].GetVersion(), u"2.5");
  EXPECT_EQ(events.LiveObjects(), 0) << "every plug-in made for the list is released";
  // The list still holds the two event entries, so two data plug-ins make 4, and list[3] is the
  // last one appended.
  EXPECT_EQ(service.EnumPlugins(Plg::ePluginTypeDataGenerator, &list), 4u);
  EXPECT_EQ(list[3].GetType(), Plg::ePluginTypeDataGenerator);
}

TEST_F(ServiceWithServersTest, ACheckedListAppendsWhatTheUncheckedOneGives) {
  events.Configure(1, "display_name=Second");
  for (const auto type : {Plg::ePluginTypeEventGenerator, Plg::ePluginTypeDataGenerator}) {
    std::vector<KACPlgPluginInfo> unchecked(1);
    std::vector<KACPlgPluginInfo> checked(1);
    std::u16string error;
    service.EnumPlugins(type, &unchecked);
    ASSERT_TRUE(service.EnumPluginsChecked(type, &checked, &error)) << Utf8(error);
    // One entry from before plus the two registered classes of the type.
    ASSERT_EQ(checked.size(), 3u);
    for (std::size_t i = 0; i < checked.size(); ++i) {
      EXPECT_EQ(checked[i].GetClsid(), unchecked[i].GetClsid());
      EXPECT_EQ(checked[i].GetType(), unchecked[i].GetType());
      EXPECT_EQ(checked[i].GetDisplayName(), unchecked[i].GetDisplayName());
    }
  }
  EXPECT_EQ(events.LiveObjects(), 0) << "every plug-in made for the list is released";
}

TEST_F(ServiceWithServersTest, APluginWhoseDescriptionFailsKeepsEmptyTexts) {
  // The plug-in is created but its GetInfo call fails; the entry must stay in the list, and the
  // next one must still get its texts.
  events.Configure(0, "fail=GetInfo");
  std::vector<KACPlgPluginInfo> list;
  ASSERT_EQ(service.EnumPlugins(Plg::ePluginTypeEventGenerator, &list), 2u);
  EXPECT_EQ(list[0].GetDisplayName(), u"");
  EXPECT_EQ(list[0].GetType(), Plg::ePluginTypeEventGenerator);
  EXPECT_NE(list[1].GetDisplayName(), u"");
}

TEST_F(ServiceWithServersTest, TheOtherKindsInterfaceGivesAnInvalidWrapper) {
  const KCGenGUID eventClass(TestClassId(TestServerKind::kEvent, 0));
  const KCGenGUID dataClass(TestClassId(TestServerKind::kData, 0));
  // Each wrapper is a temporary destroyed at the end of its statement, so none holds an object
  // when the live count is read. That count also covers the event object asked for the wrong
  // interface.
  EXPECT_TRUE(service.GetExternalEventGeneratorThread(eventClass)->IsValid());
  EXPECT_FALSE(service.GetExternalDataGeneratorThread(eventClass)->IsValid());
  EXPECT_FALSE(service.GetExternalEventGeneratorThread(dataClass)->IsValid());
  EXPECT_EQ(events.LiveObjects(), 0);
}

}  // namespace
