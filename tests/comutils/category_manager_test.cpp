#include "host/comutils/category_manager.h"

#include <gtest/gtest.h>

#include "platform/com_api.h"
#include "registry_environment.h"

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
