/*
 * Checks the reading of behaviour texts and the lookup of the rules they give. One table of texts
 * is parsed over a default Behaviour and compared with the same default edited by hand; a second
 * table holds malformed texts, which must give a reason and change nothing. The remaining tests
 * apply texts one after another to a single Behaviour, or ask it which calls its rules match. No
 * server object is made: everything goes through ApplyBehaviour and the query methods of
 * Behaviour.
 */
#include "plugins/common/behaviour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace test_server {
namespace {

using std::chrono::milliseconds;

struct ParseCase {
  const char* text;
  std::function<void(Behaviour&)> expect;  // turns the default into the expected behaviour
};

class BehaviourParse : public testing::TestWithParam<ParseCase> {};

// The whole Behaviour is compared, not just the keys in the text, so a key that disturbs an
// unrelated field fails its case too. A new field is covered as soon as it takes part in the
// defaulted operator==.
TEST_P(BehaviourParse, GivesTheBehaviourTheTextDescribes) {
  Behaviour expected;
  GetParam().expect(expected);
  Behaviour parsed;
  EXPECT_EQ(ApplyBehaviour(GetParam().text, parsed), std::nullopt);
  EXPECT_TRUE(parsed == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BehaviourParse,
    testing::Values(
        ParseCase{"", [](Behaviour&) {}},  // all defaults
        ParseCase{"# status=1\n\n  \n", [](Behaviour&) {}},
        ParseCase{"fail=GetEvents,Notify:2",
                  [](Behaviour& b) {
                    b.fails = {{"GetEvents", std::nullopt, {}}, {"Notify", 2, {}}};
                  }},
        ParseCase{"throw=Start\nthrow=Notify:-1",
                  [](Behaviour& b) {
                    // A repeated key adds to the list that its first line started, so two lines
                    // give the same as one line with a comma. Codes may be negative.
                    b.throws = {{"Start", std::nullopt, {}}, {"Notify", -1, {}}};
                  }},
        ParseCase{"print=GetInfo,Notify:2",
                  [](Behaviour& b) {
                    b.prints = {{"GetInfo", std::nullopt, {}}, {"Notify", 2, {}}};
                  }},
        ParseCase{"delay=GetData:250,Notify:9:40",
                  [](Behaviour& b) {
                    // The last part is the time: GetData:250 is 250 ms for every call, while
                    // Notify:9:40 is 40 ms for code 9 only.
                    b.delays = {{"GetData", std::nullopt, milliseconds(250)},
                                {"Notify", 9, milliseconds(40)}};
                  }},
        ParseCase{"segfault=GetData;abort=Notify:2;leak=GetEvents:1024,Notify:3:8;"
                  "faults_after_us=1000000",
                  [](Behaviour& b) {
                    b.segfaults = {{"GetData", std::nullopt, {}}};
                    b.aborts = {{"Notify", 2, {}}};
                    // As with delay, the amount comes last: Notify:3:8 leaks 8 bytes at code 3.
                    b.leaks = {{{"GetEvents", std::nullopt, {}}, 1024}, {{"Notify", 3, {}}, 8}};
                    b.faultsAfterUs = 1000000;
                  }},
        ParseCase{" status = 1 ; display_name=Größe ;company=;version=2.0",
                  [](Behaviour& b) {
                    // Blanks around keys and values are dropped, and the UTF-8 text arrives as
                    // UTF-16. The empty company replaces a default that is not empty, so it shows
                    // that an empty text value is taken.
                    b.status = 1;
                    b.displayName = u"Größe";
                    b.company = u"";
                    b.version = u"2.0";
                  }},
        ParseCase{"copyright=a=b", [](Behaviour& b) { b.copyright = u"a=b"; }},
        ParseCase{"complete_after_stop_polls=-1;leave_array_on_failure=1;wall_clock=1",
                  [](Behaviour& b) {
                    b.completeAfterStopPolls = -1;
                    b.leaveArrayOnFailure = true;
                    b.wallClock = true;
                  }},
        ParseCase{"reply=null_array",
                  [](Behaviour& b) {
                    // The method stays empty here; the generator picks its default for the kind
                    // only when a call comes.
                    b.reply = ReplyRule{"", ReplyKind::kNullArray};
                  }},
        ParseCase{"reply=GetChannels:count_exceeds_block",
                  [](Behaviour& b) {
                    b.reply = ReplyRule{"GetChannels", ReplyKind::kCountExceedsBlock};
                  }},
        ParseCase{"event=1500|2|Stage|W|Sleep|a note|Level:1:2.5:x,Flag:0:0:\n"
                  "event=0|0|||||",
                  [](Behaviour& b) {
                    // An item's text may be empty, as in Flag:0:0: with its closing colon. The
                    // second event has all seven fields, with only the two numbers filled.
                    b.events = {{1500,
                                 2,
                                 u"Stage",
                                 u"W",
                                 u"Sleep",
                                 u"a note",
                                 {{u"Level", 1, 2.5, u"x"}, {u"Flag", 0, 0.0, u""}}},
                                {0, 0, u"", u"", u"", u"", {}}};
                  }},
        ParseCase{"event=7|1|A|B|C|comment",
                  [](Behaviour& b) {
                    // The item field may be left out together with its separator.
                    b.events = {{7, 1, u"A", u"B", u"C", u"comment", {}}};
                  }},
        ParseCase{"events_per_poll=3;max_events=10;events_per_second=30000",
                  [](Behaviour& b) {
                    b.eventsPerPoll = 3;
                    b.maxEvents = 10;
                    b.eventsPerSecond = 30000;
                  }},
        ParseCase{"channel=4|256.5|EEG|uV|C3\nchannel=5|0|||",
                  [](Behaviour& b) {
                    // The first channel line drops the default channel 1, so two channels remain,
                    // not three.
                    b.channels = {{4, 256.5, u"EEG", u"uV", u"C3"}, {5, 0.0, u"", u"", u""}};
                  }},
        ParseCase{"jump=1:500000:1000000000;jump=2:0:-5;pace=1:0.99",
                  [](Behaviour& b) {
                    b.jumps = {{1, 500000, 1000000000}, {2, 0, -5}};
                    b.paces = {{1, 0.99}};
                  }},
        ParseCase{"gap=1:1000:2000;gap=2:0:10;tail_us=500000;max_samples=7;repeat_last_sample=9",
                  [](Behaviour& b) {
                    b.gaps = {{1, 1000, 2000}, {2, 0, 10}};
                    b.tailUs = 500000;
                    b.maxSamples = 7;
                    b.repeatLastSample = 9;
                  }}));

// NaN is unequal to itself, so a Behaviour holding it never equals another and the case cannot
// stand in the table above; the rates are checked one by one.
TEST(BehaviourParse, ChannelRateMayBeAnyNumberForTestsOfBadRates) {
  Behaviour parsed;
  ASSERT_EQ(ApplyBehaviour("channel=1|nan|||\nchannel=2|-inf|||", parsed), std::nullopt);
  EXPECT_TRUE(std::isnan(parsed.channels[0].rate));
  EXPECT_EQ(parsed.channels[1].rate, -std::numeric_limits<double>::infinity());
}

class MalformedBehaviour : public testing::TestWithParam<const char*> {};

// Status 7 is neither the default nor a value in the table. With "status=2\nno_equals" the first
// line is good, so a parser that applied lines as it read them would leave 2 here.
TEST_P(MalformedBehaviour, IsRefusedAndChangesNothing) {
  Behaviour behaviour;
  behaviour.status = 7;
  const Behaviour before = behaviour;
  EXPECT_NE(ApplyBehaviour(GetParam(), behaviour), std::nullopt);
  EXPECT_TRUE(behaviour == before);
}

// Besides unknown keys, methods and kinds, the table covers too few or too many parts, trailing
// characters after a number (1x), and values out of range: a pace must be above 0 and a leak must
// not be 0 bytes. An empty value is refused for a number such as max_samples.
INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedBehaviour,
    testing::Values("status=2\nno_equals", "colour=red", "status=ready", "status=1x",
                    "fail=GetEvent", "fail=Notify:two", "delay=Start", "delay=Notify:1:2:3",
                    "reply=wrong_kind", "reply=Nothing:null_array", "leave_array_on_failure=2",
                    "event=1|2|3", "event=x|0|||||", "event=0|0||||c|Item:0:1", "channel=1|100|a|b",
                    "gap=1:2", "jump=1:2", "jump=1:x:3", "pace=1:0", "pace=1:-1", "pace=1",
                    "status=1;max_samples=", "segfault=Nothing", "abort=GetData:1:2",
                    "leak=GetData", "leak=GetData:0", "leak=Notify:1:x", "faults_after_us=soon"));

TEST(BehaviourMerge, LaterTextReplacesListsItStartsAndKeepsTheRest) {
  Behaviour behaviour;
  ASSERT_EQ(ApplyBehaviour("fail=Start\nstatus=1\nchannel=3|10|a|b|c", behaviour), std::nullopt);
  ASSERT_EQ(ApplyBehaviour("fail=Stop\nfail=GetData\ntail_us=5", behaviour), std::nullopt);

  // Start is gone because the second text's first fail line began a new list; GetData then joined
  // Stop.
  EXPECT_EQ(behaviour.fails,
            (std::vector<MethodRule>{{"Stop", std::nullopt, {}}, {"GetData", std::nullopt, {}}}));
  EXPECT_EQ(behaviour.status, 1);
  EXPECT_EQ(behaviour.channels, (std::vector<ChannelSetup>{{3, 10.0, u"a", u"b", u"c"}}));
  EXPECT_EQ(behaviour.tailUs, 5);

  // An empty channel value leaves no channel at all; the default one does not come back.
  ASSERT_EQ(ApplyBehaviour("fail=\nchannel=", behaviour), std::nullopt);
  EXPECT_TRUE(behaviour.fails.empty());
  EXPECT_TRUE(behaviour.channels.empty());
}

TEST(BehaviourRules, MatchByMethodAndCodeWhenGiven) {
  Behaviour behaviour;
  ASSERT_EQ(
      ApplyBehaviour("fail=Notify:2,Start;throw=SetMode:0;delay=Notify:100,Notify:9:20", behaviour),
      std::nullopt);

  EXPECT_TRUE(behaviour.Fails({"Notify", 2}));
  EXPECT_FALSE(behaviour.Fails({"Notify", 3}));
  EXPECT_TRUE(behaviour.Fails({"Start", std::nullopt}));
  EXPECT_FALSE(behaviour.Fails({"Stop", std::nullopt}));
  EXPECT_TRUE(behaviour.Throws({"SetMode", 0}));
  EXPECT_FALSE(behaviour.Throws({"SetMode", 1}));
  // The delays of all matching rules add up: code 9 meets both the rule without a code and its
  // own, 100 + 20 = 120 ms, while code 1 meets only the first.
  EXPECT_EQ(behaviour.DelayOf({"Notify", 9}), milliseconds(120));
  EXPECT_EQ(behaviour.DelayOf({"Notify", 1}), milliseconds(100));
  EXPECT_EQ(behaviour.DelayOf({"Start", std::nullopt}), milliseconds(0));

  ASSERT_EQ(ApplyBehaviour("segfault=GetData;abort=Notify:7;leak=GetData:5,GetData:6", behaviour),
            std::nullopt);
  EXPECT_TRUE(behaviour.Segfaults({"GetData", std::nullopt}));
  EXPECT_FALSE(behaviour.Segfaults({"GetEvents", std::nullopt}));
  EXPECT_TRUE(behaviour.Aborts({"Notify", 7}));
  EXPECT_FALSE(behaviour.Aborts({"Notify", 8}));
  // Leaks add up in the same way: both GetData rules match, 5 + 6 = 11 bytes.
  EXPECT_EQ(behaviour.LeakOf({"GetData", std::nullopt}), 11);
  EXPECT_EQ(behaviour.LeakOf({"Start", std::nullopt}), 0);
}

}  // namespace
}  // namespace test_server
