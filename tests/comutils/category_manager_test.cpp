#include "host/comutils/category_manager.h"

#include <gtest/gtest.h>

#include "platform/com_api.h"
#include "registry_environment.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

void RegisterClass(const KCGenGUID& clsid, const char16_t* name, const KCGenGUID& catid) {
  ASSERT_EQ(CoRegisterClassServer(clsid.AsGUID(), name, u"Test.Class.1", u"Test.Class",
                                  "/nonexistent/server.so"),
            S_OK);
  ASSERT_EQ(CoRegisterClassImplCategory(clsid.AsGUID(), catid.AsGUID()), S_OK);
}

TEST(KCCuCategoryManagerTest, ListsTheCategorysClassesInRegistrationOrder) {
  const KCGenGUID catid(KCGenGUID::eCreateModeNew);
  ASSERT_TRUE(KCCuCategoryManager().AddCategory(u"Test category \u00E9", catid));
  char16_t* name = nullptr;
  ASSERT_EQ(CoGetCategoryName(catid.AsGUID(), &name), S_OK);
  EXPECT_EQ(std::u16string(name), u"Test category \u00E9");
  CoTaskMemFree(name);

  // Registered neither in GUID order nor in name order.
  const KCCuCategoryManager::ClassList registered = {
      {GUID{0xF0000000, 1, 1, {1}}, u"Beta"},
      {GUID{0x10000000, 1, 1, {1}}, u"Gamma"},
      {GUID{0x80000000, 1, 1, {1}}, u"Alpha"},
  };
  for (const auto& [clsid, className] : registered) RegisterClass(clsid, className.c_str(), catid);
  const KCGenGUID otherCategory(KCGenGUID::eCreateModeNew);
  ASSERT_TRUE(KCCuCategoryManager().AddCategory(u"Other", otherCategory));
  RegisterClass(KCGenGUID(KCGenGUID::eCreateModeNew), u"Elsewhere", otherCategory);

  EXPECT_EQ(KCCuCategoryManager().GetClasses(catid), registered);
  EXPECT_EQ(KCCuCategoryManager().GetClasses(otherCategory).size(), 1u);
}

TEST(KCCuCategoryManagerTest, UnknownCategoryHasNoClasses) {
  EXPECT_TRUE(KCCuCategoryManager().GetClasses(KCGenGUID(KCGenGUID::eCreateModeNew)).empty());
}

}  // namespace

TEST(KCCuCategoryManagerTest, ACheckedReadAppendsAllClassesOrFailsWithTheReason) {
  const KCGenGUID catid(KCGenGUID::eCreateModeNew);
  const KCGenGUID clsid(KCGenGUID::eCreateModeNew);
  RegisterClass(clsid, u"Listed", catid);
  const KCCuCategoryManager::ClassList before = {{KCGenGUID(KCGenGUID::eCreateModeNew), u"Kept"}};

  KCCuCategoryManager::ClassList classes = before;
  std::u16string error;
  ASSERT_TRUE(KCCuCategoryManager().GetClassesChecked(catid, &classes, &error));
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[1], (std::pair<KCGenGUID, std::u16string>(clsid, u"Listed")));

  const lum_test::TempDir dir;
  const lum_test::ScopedEnv damaged("LUMPLG_REGISTRY",
                                    dir.WriteFile("registry.db", std::string(4096, 'Z')).string());
  classes = before;
  EXPECT_FALSE(KCCuCategoryManager().GetClassesChecked(catid, &classes, &error));
  EXPECT_EQ(classes, before);
  EXPECT_EQ(error, u"file is not a database");
  EXPECT_TRUE(KCCuCategoryManager().GetClasses(catid).empty()) << "the unchecked read stays empty";
}
