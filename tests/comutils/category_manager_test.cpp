/*
 * Checks the category manager against a class registry that registry_environment.h sets up before
 * the tests run. Fixture tests register classes through TestClasses, which unregisters them at the
 * end, and put them in categories with newly made ids, so exact lists can be expected although the
 * tests share a registry. The remaining tests read an unknown category and a damaged registry
 * file, where the checked and unchecked reads differ.
 */
#include "host/comutils/category_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "comutils/registry_environment.h"
#include "comutils/test_classes.h"
#include "platform/com_api.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

class KCCuCategoryManagerTest : public testing::Test {
 protected:
  // A failed ASSERT leaves just this helper, not the calling test, which then goes on and fails at
  // its own expectations.
  void RegisterClass(const KCGenGUID& clsid, const char16_t* name, const KCGenGUID& catid) {
    ASSERT_EQ(m_classes.Register(clsid, name, u"Test.Class.1", u"Test.Class"), S_OK);
    ASSERT_EQ(CoRegisterClassImplCategory(clsid.AsGUID(), catid.AsGUID()), S_OK);
  }

  TestClasses m_classes;
};

TEST_F(KCCuCategoryManagerTest, NamesTheCategoryAndListsOnlyItsOwnClasses) {
  const KCGenGUID catid(KCGenGUID::eCreateModeNew);
  ASSERT_TRUE(KCCuCategoryManager().AddCategory(u"Test category \u00E9", catid));
  char16_t* name = nullptr;
  ASSERT_EQ(CoGetCategoryName(catid.AsGUID(), &name), S_OK);
  EXPECT_EQ(std::u16string(name), u"Test category \u00E9");
  CoTaskMemFree(name);

  const KCGenGUID listed(KCGenGUID::eCreateModeNew);
  RegisterClass(listed, u"Listed", catid);
  const KCGenGUID otherCategory(KCGenGUID::eCreateModeNew);
  ASSERT_TRUE(KCCuCategoryManager().AddCategory(u"Other", otherCategory));
  RegisterClass(KCGenGUID(KCGenGUID::eCreateModeNew), u"Elsewhere", otherCategory);

  EXPECT_EQ(KCCuCategoryManager().GetClasses(catid),
            (KCCuCategoryManager::ClassList{{listed, u"Listed"}}));
  // The other class's id was a temporary, so its count is compared instead of its entry.
  EXPECT_EQ(KCCuCategoryManager().GetClasses(otherCategory).size(), 1u);
}

// Windows lists a category by walking every class key by index, so keys that another program
// adds meanwhile, before the listed one, must not make it appear twice.
TEST_F(KCCuCategoryManagerTest, ListsEachClassOnceWhileOtherClassesAreRegistered) {
  const KCGenGUID catid(KCGenGUID::eCreateModeNew);
  ASSERT_TRUE(KCCuCategoryManager().AddCategory(u"Test category", catid));
  const KCGenGUID listed(KCGenGUID::eCreateModeNew);
  RegisterClass(listed, u"Listed", catid);

  // Separate from the fixture's list, which has no lock: until the join, the thread alone touches
  // this one.
  TestClasses others;
  std::atomic<bool> listing{true};
  std::atomic<bool> registered{false};
  std::thread registering([&] {
    // Only a key added just after the class was listed doubles it, so it takes many.
    for (int count = 0; listing && count < 1000; ++count) {
      GUID first = KCGenGUID(KCGenGUID::eCreateModeNew).AsGUID();
      first.Data1 = 0;  // its key comes before every other class's
      others.Register(first, u"Other", u"Test.Other.1", u"Test.Other");
    }
    registered = true;
  });
  // Stops early once the writer is done, since later reads would meet no concurrent change.
  for (int read = 0; read < 20 && !registered; ++read) {
    // EXPECT, not ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_EQ(KCCuCategoryManager().GetClasses(catid),
              (KCCuCategoryManager::ClassList{{listed, u"Listed"}}));
  }
  // Must come before the join, which would otherwise wait for all 1000 registrations.
  listing = false;
  registering.join();
}

TEST_F(KCCuCategoryManagerTest, ListsTheCategorysClassesInRegistrationOrder) {
  const KCGenGUID catid(KCGenGUID::eCreateModeNew);
  ASSERT_TRUE(KCCuCategoryManager().AddCategory(u"Test category", catid));
  // Registered neither in GUID order nor in name order.
  const KCCuCategoryManager::ClassList registered = {
      {GUID{0xF0000000, 1, 1, {1}}, u"Beta"},
      {GUID{0x10000000, 1, 1, {1}}, u"Gamma"},
      {GUID{0x80000000, 1, 1, {1}}, u"Alpha"},
  };
  for (const auto& [clsid, className] : registered) RegisterClass(clsid, className.c_str(), catid);

  // By id the order would be Gamma, Alpha, Beta, and by name Alpha, Beta, Gamma; the expected
  // Beta, Gamma, Alpha can come from neither sort.
  EXPECT_EQ(KCCuCategoryManager().GetClasses(catid), registered);
}

TEST(KCCuCategoryManagerReadTest, UnknownCategoryHasNoClasses) {
  EXPECT_TRUE(KCCuCategoryManager().GetClasses(KCGenGUID(KCGenGUID::eCreateModeNew)).empty());
}

// An entry already in the caller's list shows whether a checked read appends, replaces or leaves
// the list alone.
const KCCuCategoryManager::ClassList kBefore = {{GUID{0x0B, 1, 1, {1}}, u"Kept"}};

TEST_F(KCCuCategoryManagerTest, ACheckedReadAppendsAllClasses) {
  const KCGenGUID catid(KCGenGUID::eCreateModeNew);
  const KCGenGUID clsid(KCGenGUID::eCreateModeNew);
  // The category was never added under a name; the class's membership alone gets it listed.
  RegisterClass(clsid, u"Listed", catid);

  KCCuCategoryManager::ClassList classes = kBefore;
  std::u16string error;
  ASSERT_TRUE(KCCuCategoryManager().GetClassesChecked(catid, &classes, &error));
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[0], kBefore[0]);
  EXPECT_EQ(classes[1], (std::pair<KCGenGUID, std::u16string>(clsid, u"Listed")));
}

TEST(KCCuCategoryManagerReadTest, ACheckedReadOfADamagedRegistryFailsWithTheReason) {
  // Declared before the variable's scope and so destroyed after it: the folder outlives the
  // setting that names a file in it.
  const lum_test::TempDir dir;
  const lum_test::ScopedEnv damaged("LUMPLG_REGISTRY",
                                    dir.WriteFile("registry.db", std::string(4096, 'Z')).string());
  const KCGenGUID catid(KCGenGUID::eCreateModeNew);
  KCCuCategoryManager::ClassList classes = kBefore;
  std::u16string error;
  EXPECT_FALSE(KCCuCategoryManager().GetClassesChecked(catid, &classes, &error));
  // A failed read must not clear the list or leave part of a result in it.
  EXPECT_EQ(classes, kBefore);
  EXPECT_EQ(error, u"file is not a database");
  // Through the unchecked read a caller cannot tell a damaged registry from a category without
  // classes.
  EXPECT_TRUE(KCCuCategoryManager().GetClasses(catid).empty()) << "the unchecked read stays empty";
}

}  // namespace
