/*
 * Tests how a class identifier becomes a plug-in folder: a class is registered with a ProgID in a
 * temporary registry, then the path helpers look that ProgID up and put a folder name below the
 * base. MakePluginPath only composes the path, while CreatePluginPath also makes the directory.
 */
#include "registry/plugin_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/com_api.h"
#include "support/temp_registry.h"

namespace {

namespace fs = std::filesystem;

class PluginUtilsTest : public ::testing::Test {
 protected:
  KCGenGUID Register(const std::u16string& viProgId) {
    const KCGenGUID clsid(KCGenGUID::eCreateModeNew);
    EXPECT_EQ(CoRegisterClassServer(clsid.AsGUID(), u"Class", u"", viProgId.c_str(),
                                    "/nowhere/server.so"),
              S_OK);
    return clsid;
  }

  lum_test::TempRegistry registry;
  // Declared after registry because its initializer asks registry for the directory, and members
  // are initialized in declaration order.
  const std::u16string base = registry.Dir().Path().u16string() + u"/plugins";
};

TEST_F(PluginUtilsTest, NamesTheFolderAfterTheProgIdRightBelowTheBase) {
  const KCGenGUID clsid = Register(u"Vendor.Plugin.1");
  EXPECT_EQ(KACPlgUtils::MakePluginPath(base, clsid), base + u"/Vendor.Plugin.1");
  EXPECT_FALSE(fs::exists(fs::path(base))) << "naming does not touch the disk";
}

TEST_F(PluginUtilsTest, ClassesWithOneProgIdShareAFolder) {
  // Each Register call makes a new identifier, so the paths can only agree through the ProgID.
  EXPECT_EQ(KACPlgUtils::MakePluginPath(base, Register(u"Same.Id")),
            KACPlgUtils::MakePluginPath(base, Register(u"Same.Id")));
}

TEST_F(PluginUtilsTest, NoProgIdCanLeadOutOfTheBaseFolder) {
  const std::u16string progIds[] = {u"..", u"../../etc", u"a/b", u"a\\b", u".", u""};
  for (const std::u16string& progId : progIds) {
    const fs::path folder(KACPlgUtils::MakePluginPath(base, Register(progId)));
    // A separator kept from "a/b" would give the parent base/a. For ".." the parent of base/.. is
    // still base, as parent_path works on the text alone, hence the two filename checks below.
    EXPECT_EQ(folder.parent_path(), fs::path(base)) << folder;
    EXPECT_NE(folder.filename(), "..") << folder;
    EXPECT_NE(folder.filename(), ".") << folder;
  }
}

TEST_F(PluginUtilsTest, AClassWithoutProgIdGetsItsIdentifierAsFolder) {
  const KCGenGUID unregistered(KCGenGUID::eCreateModeNew);
  EXPECT_EQ(KACPlgUtils::MakePluginPath(base, unregistered), base + u"/" + unregistered.ToString());
}

TEST_F(PluginUtilsTest, CreatePluginPathMakesTheFolderOnceAndNamesItTheSame) {
  const KCGenGUID clsid = Register(u"Vendor.Plugin");
  const std::u16string folder = KACPlgUtils::CreatePluginPath(base, clsid);
  EXPECT_EQ(folder, KACPlgUtils::MakePluginPath(base, clsid));
  ASSERT_TRUE(fs::is_directory(fs::path(folder)));
  const fs::path kept = fs::path(folder) / "settings.txt";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // second call.
  std::ofstream(kept) << "keep";
  EXPECT_EQ(KACPlgUtils::CreatePluginPath(base, clsid), folder);
  EXPECT_TRUE(fs::exists(kept)) << "an existing folder is left as it is";
}

}  // namespace
