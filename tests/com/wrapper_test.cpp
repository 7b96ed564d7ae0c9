/*
 * Drives the plug-in wrappers against in-process fakes and checks what reaches each side: plug-in
 * status codes become enum values, host notifications become the plug-in's integer codes, and
 * failed or throwing calls become false or an error status. A test puts a fake on the stack, wraps
 * it with fake::Wrap, scripts it by method name through Fail, Raise and Succeed, then reads what
 * the fake recorded. The fake is declared before its wrapper, so the wrapper drops its reference
 * while the fake still exists.
 */
#include <gtest/gtest.h>

#include "com/wrappers.h"
#include "registry/plugin_info.h"
#include "support/fake_wrappers.h"

namespace {

using fake::FakeDataGenerator;
using fake::FakeEventGenerator;

TEST(WrapperStatus, MapsThePluginsCodes) {
  // Only 1 and 2 have a meaning of their own. 0, the first value past the range and a negative one
  // all give eStatusUndefined, which is distinct from the eStatusError of a failed call.
  const struct {
    std::int32_t code;
    Plg::EStatus status;
  } cases[] = {{0, Plg::eStatusUndefined},
               {1, Plg::eStatusNotReady},
               {2, Plg::eStatusReady},
               {3, Plg::eStatusUndefined},
               {-7, Plg::eStatusUndefined}};
  FakeEventGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  for (const auto& c : cases) {
    plugin.statusCode = c.code;
    EXPECT_EQ(wrapper->GetStatus(), c.status) << "code " << c.code;
  }
}

TEST(WrapperStatus, FailureExceptionAndInvalidWrapperGiveError) {
  FakeEventGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  plugin.Fail("GetStatus");
  EXPECT_EQ(wrapper->GetStatus(), Plg::eStatusError);
  plugin.Raise("GetStatus");
  EXPECT_EQ(wrapper->GetStatus(), Plg::eStatusError);
  plugin.Succeed("GetStatus");
  // The test never sets statusCode, so eStatusReady here comes from the fake's initial value.
  EXPECT_EQ(wrapper->GetStatus(), Plg::eStatusReady) << "the wrapper stays usable";

  // The implementation object exists but holds a null plug-in, so each call has to report its
  // error without reaching through the pointer.
  KACPlgComWrapperEeg invalid(new KACPlgComWrapperEegImpl(nullptr));
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(invalid.GetStatus(), Plg::eStatusError);
  EXPECT_FALSE(invalid.Notify(Plg::eNotifyNew));
}

TEST(WrapperNotify, SendsThePluginsCodes) {
  // The two numberings part at 7, which has no plug-in code and goes out as -1; from there the
  // code is one lower, so 8 is sent as 7 and 10 as 9. Values outside 0 to 10 are sent as -1 too,
  // and Notify still returns true because the plug-in accepted the call.
  const struct {
    std::int32_t notification;
    std::int32_t code;
  } cases[] = {{0, 0},  {1, 1}, {2, 2}, {3, 3},  {4, 4},   {5, 5},  {6, 6},
               {7, -1}, {8, 7}, {9, 8}, {10, 9}, {11, -1}, {-1, -1}};
  FakeDataGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  for (const auto& c : cases) {
    EXPECT_TRUE(wrapper->Notify(static_cast<Plg::ENotification>(c.notification)));
  }
  std::vector<std::int32_t> expected;
  for (const auto& c : cases) expected.push_back(c.code);
  EXPECT_EQ(plugin.Notifications(), expected);
}

TEST(WrapperCalls, EveryOperationTurnsFailureAndExceptionIntoFalse) {
  using Call = std::function<bool(KACPlgComWrapperEeg&)>;
  const KCGenTime now = KCGenTime::Now();
  // The method text is the name the fake is scripted by, which can differ from the wrapper's:
  // GetPlugInInfo is failed and raised as "GetInfo".
  const struct {
    const char* method;
    Call call;
  } cases[] = {
      {"SetMode", [](auto& w) { return w.SetMode(true); }},
      {"ShowSettingsDialog", [](auto& w) { return w.ShowSettingsDialog(true); }},
      {"LoadSettings", [](auto& w) { return w.LoadSettings(u"/tmp/x"); }},
      {"SaveSettings", [](auto& w) { return w.SaveSettings(u"/tmp/x"); }},
      {"Notify", [](auto& w) { return w.Notify(Plg::eNotifyStart); }},
      {"Start", [&](auto& w) { return w.Start(now); }},
      {"Stop", [&](auto& w) { return w.Stop(now); }},
      {"GetInfo",
       [](auto& w) {
         KACPlgPluginInfo info;
         return w.GetPlugInInfo(&info);
       }},
      {"GetEvents",
       [](auto& w) {
         std::vector<Plg::KACPluginEvent> events;
         bool complete = false;
         return w.GetEvents(&events, &complete);
       }},
  };
  for (const auto& c : cases) {
    FakeEventGenerator plugin;
    auto wrapper = fake::Wrap(&plugin);
    EXPECT_TRUE(c.call(*wrapper)) << c.method;
    plugin.Fail(c.method, MakeHResult(0x80070005u));
    EXPECT_FALSE(c.call(*wrapper)) << c.method;
    plugin.Raise(c.method);
    EXPECT_FALSE(c.call(*wrapper)) << c.method << " (exception)";
    plugin.Succeed(c.method);
    EXPECT_TRUE(c.call(*wrapper)) << c.method << " after an exception";
  }
}

TEST(WrapperCalls, PassesModesFlagsFoldersAndTimes) {
  FakeEventGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  wrapper->SetMode(true);
  wrapper->SetMode(false);
  wrapper->ShowSettingsDialog(false);
  ASSERT_TRUE(wrapper->LoadSettings(u""));
  EXPECT_EQ(plugin.LastFolder(), u"") << "an empty folder arrives as an empty string";
  // The instant has a part of 123456 microseconds below the second, so rounding to milliseconds or
  // seconds on the way would show.
  const KCGenTime start = KCGenTime::FromMicroseconds(1'798'000'000'123'456);
  ASSERT_TRUE(wrapper->Start(start));
  EXPECT_EQ(plugin.m_lastStart.microsecondsSince1970, start.GetMicroseconds());
  // Flags arrive as 1 and 0. LoadSettings and Start are recorded without their arguments, which is
  // why the folder and the time are checked separately above.
  const std::vector<std::string> expected = {"SetMode(1)", "SetMode(0)", "ShowSettingsDialog(0)",
                                             "LoadSettings", "Start"};
  EXPECT_EQ(plugin.Calls(), expected);
}

TEST(WrapperInfo, CopiesTheFourTextsOnlyOnSuccess) {
  FakeEventGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  KACPlgPluginInfo info(Plg::ePluginTypeEventGenerator, KCGenGUID(KCGenGUID::eCreateModeNew),
                        u"Class");
  // Set beforehand, so that a failed GetInfo that wrote to the record would be noticed.
  info.SetDisplayName(u"before");

  plugin.Fail("GetInfo");
  EXPECT_FALSE(wrapper->GetPlugInInfo(&info));
  EXPECT_EQ(info.GetDisplayName(), u"before");

  plugin.Succeed("GetInfo");
  plugin.company.clear();
  plugin.copyright.clear();
  plugin.version.clear();
  plugin.displayName = u"Only the name";
  ASSERT_TRUE(wrapper->GetPlugInInfo(&info));
  EXPECT_EQ(info.GetDisplayName(), u"Only the name");
  EXPECT_EQ(info.GetCompany(), u"");
  EXPECT_EQ(info.GetVersion(), u"");
  EXPECT_EQ(info.GetClassName(), u"Class") << "type, identifier and class name are not touched";
  EXPECT_EQ(info.GetType(), Plg::ePluginTypeEventGenerator);
}

TEST(WrapperLifetime, HoldsOneReferenceUntilTheLastShareGoes) {
  FakeDataGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  EXPECT_EQ(plugin.References(), 1u);
  // Copies the pointer, not the wrapper, so both shares stand for one plug-in reference and the
  // count stays 1 until the second reset.
  auto share = wrapper;
  wrapper.reset();
  EXPECT_EQ(plugin.References(), 1u);
  share.reset();
  EXPECT_EQ(plugin.References(), 0u);
  static_assert(!std::is_copy_constructible_v<KACPlgComWrapperEeg>);
  static_assert(!std::is_copy_assignable_v<KACPlgComWrapperEdg>);
}

}  // namespace
