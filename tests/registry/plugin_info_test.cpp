/*
 * Checks that a plug-in descriptor behaves as a plain value: the texts its constructors leave
 * empty, copies that share nothing with their source, and assignment to itself. Both tests work on
 * descriptors built in memory with one generated class identifier, so nothing here registers or
 * creates a plug-in.
 */
#include "registry/plugin_info.h"

#include <gtest/gtest.h>

namespace {

const KCGenGUID kClsid(KCGenGUID::eCreateModeNew);

TEST(PluginInfo, DefaultAndThreeArgumentDescriptorsHaveEmptyTexts) {
  const KACPlgPluginInfo none;
  EXPECT_EQ(none.GetType(), Plg::ePluginTypeNone);
  EXPECT_TRUE(none.GetClsid().IsNull());
  const KACPlgPluginInfo listed(Plg::ePluginTypeDataGenerator, kClsid, u"Class");
  for (const KACPlgPluginInfo* info : {&none, &listed}) {
    EXPECT_EQ(info->GetDisplayName(), u"");
    EXPECT_EQ(info->GetCompany(), u"");
    EXPECT_EQ(info->GetCopyright(), u"");
    EXPECT_EQ(info->GetVersion(), u"");
  }
  EXPECT_EQ(none.GetClassName(), u"");
  EXPECT_EQ(listed.GetType(), Plg::ePluginTypeDataGenerator);
  EXPECT_EQ(listed.GetClsid(), kClsid);
  EXPECT_EQ(listed.GetClassName(), u"Class");
}

TEST(PluginInfo, CopiesAreIndependentAndSelfAssignmentChangesNothing) {
  KACPlgPluginInfo original(Plg::ePluginTypeEventGenerator, kClsid, u"Class");
  original.SetDisplayName(u"Name");
  original.SetVersion(u"2.0");
  KACPlgPluginInfo copy = original;
  copy.SetDisplayName(u"Other");
  EXPECT_EQ(original.GetDisplayName(), u"Name");
  EXPECT_EQ(copy.GetVersion(), u"2.0");

  KACPlgPluginInfo& self = original;
  original = self;
  // The setter gets its own getter's result. If that refers to the stored string, a setter that
  // cleared its text before copying would lose it.
  original.SetCompany(original.GetCompany());
  original.SetDisplayName(original.GetDisplayName());
  EXPECT_EQ(original.GetDisplayName(), u"Name");
  EXPECT_EQ(original.GetClassName(), u"Class");
  EXPECT_EQ(original.GetClsid(), kClsid);
}

}  // namespace
