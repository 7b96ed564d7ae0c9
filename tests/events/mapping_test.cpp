// The mapping of polled events into event-data records, on the thread's own operations and
// without a worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "events/event_thread_probe.h"

namespace {

using events_test::Event;
using events_test::EventThreadProbe;
using events_test::Item;

// The item types as std::int32_t, the type that Item takes. In walk::Resolve a type that is
// neither kValue nor kByText counts as plain.
constexpr std::int32_t kPlain = Plg::eItemTypePlain;
constexpr std::int32_t kValue = Plg::eItemTypeValue;
constexpr std::int32_t kByText = Plg::eItemTypeValueByText;

// One coding scheme for every case. Elements that share a name are told apart by their item
// texts; element 24's text names the element that receives a type-2 value.
const events_test::ElementMap kFirstNames = {{1, u"Greet"}, {2, u"Leave"}, {5, u"Greet"}};
// The two names differ in letter case only, so a lookup that ignored case would give 10 for both.
const events_test::ElementMap kThirdNames = {{10, u"Alice"}, {11, u"alice"}};
// Hidden sits under -1 and has a matching empty text, so only its id can be the reason for
// dropping it. Hand and NoText each stand under two ids.
const events_test::ElementMap kItemElements = {
    {-1, u"Hidden"}, {20, u"Hand"},   {21, u"Hand"},   {22, u"Speed"},  {23, u"Loud"},
    {24, u"Volume"}, {25, u"Broken"}, {30, u"Target"}, {40, u"NoText"}, {41, u"NoText"}};
// Element 40 has no entry, which ends the search for NoText before it reaches 41. The text of 25
// names no element, so a type-2 item on Broken finds no target.
const events_test::ElementMap kItemTexts = {{-1, u""},        {20, u"left"}, {21, u"right"},
                                            {22, u""},        {23, u""},     {24, u"Target"},
                                            {25, u"Nowhere"}, {30, u""},     {41, u"y"}};

// Calls InsertEvents straight from the test; the records gather in thread_, which is new for each
// test case.
class MappingTest : public testing::Test {
 protected:
  MappingTest() : thread_(nullptr, KCGenGUID(), u"Mapping", "/nonexistent", nullptr) {}

  // Earlier records stay in front, so the one just made is at the back. The callers read the
  // returned record before they map the next event.
  const ZRSEvent::Event& MapOne(const Plg::KACPluginEvent& event) {
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(thread_.InsertEvents({event}, kFirstNames, kThirdNames, kItemElements, kItemTexts));
    return thread_.GetEventRecords().back();
  }

  EventThreadProbe thread_;
};

// In first and third, -1 means that no element matched. items lists the plain elements in item
// order with repeats; values is keyed by the element that receives the value.
struct ResolveCase {
  const char* name;
  Plg::KACPluginEvent event;
  std::int32_t first;
  std::int32_t third;
  std::vector<std::int32_t> items;
  std::map<std::int32_t, double> values;
};

// Example for type 2: the item Volume with the text Target matches element 24, whose text is
// Target too. That text is then looked up as an element name, which gives 30, so 3.5 is expected
// under 30 and not under 24.
const ResolveCase kResolveCases[] = {
    {"lower_id_wins_a_shared_name", Event(u"Greet", u"Alice"), 1, 10, {}, {}},
    {"names_compare_exactly", Event(u"greet", u"Alice "), -1, -1, {}, {}},
    {"letter_case_is_a_different_name", Event(u"Leave", u"alice"), 2, 11, {}, {}},
    {"empty_names_match_nothing", Event(u"", u""), -1, -1, {}, {}},
    {"item_text_picks_among_same_named_elements",
     Event(u"Greet", u"Alice",
           {Item(kPlain, u"Hand", 0, u"right"), Item(kPlain, u"Hand", 0, u"left")}),
     1,
     10,
     {21, 20},
     {}},
    {"item_whose_text_matches_no_element_is_dropped",
     Event(u"Greet", u"Alice", {Item(kPlain, u"Hand", 0, u"up"), Item(kPlain, u"Unknown")}),
     1,
     10,
     {},
     {}},
    {"lower_id_without_item_text_drops_the_item",
     Event(u"Greet", u"Alice", {Item(kPlain, u"NoText", 0, u"y")}),
     1,
     10,
     {},
     {}},
    {"id_minus_one_is_never_matched",
     Event(u"Greet", u"Alice", {Item(kPlain, u"Hidden")}),
     1,
     10,
     {},
     {}},
    {"plain_items_repeat_in_item_order",
     Event(u"Greet", u"Alice",
           {Item(kPlain, u"Hand", 0, u"left"), Item(kPlain, u"Speed"),
            Item(kPlain, u"Hand", 0, u"left")}),
     1,
     10,
     {20, 22, 20},
     {}},
    {"unknown_item_type_counts_as_plain",
     Event(u"Greet", u"Alice", {Item(Plg::eItemTypeUnknown, u"Loud", 9.0)}),
     1,
     10,
     {23},
     {}},
    {"first_value_for_an_element_stands",
     Event(u"Greet", u"Alice", {Item(kValue, u"Speed", 1.5), Item(kValue, u"Speed", 2.5)}),
     1,
     10,
     {},
     {{22, 1.5}}},
    {"type_two_value_goes_to_the_element_its_text_names",
     Event(u"Greet", u"Alice", {Item(kByText, u"Volume", 3.5, u"Target")}),
     1,
     10,
     {},
     {{30, 3.5}}},
    {"type_two_whose_target_is_missing_is_dropped",
     Event(u"Greet", u"Alice", {Item(kByText, u"Broken", 3.5, u"Nowhere")}),
     1,
     10,
     {},
     {}},
    {"type_one_and_type_two_on_one_element_keep_the_first",
     Event(u"Greet", u"Alice",
           {Item(kValue, u"Target", 1.0), Item(kByText, u"Volume", 2.0, u"Target")}),
     1,
     10,
     {},
     {{30, 1.0}}},
    {"mixed_items_fill_both_parts",
     Event(u"Leave", u"Alice",
           {Item(kValue, u"Speed", 4.0), Item(kPlain, u"Loud"), Item(kPlain, u"Hidden"),
            Item(kByText, u"Volume", 5.0, u"Target"), Item(kPlain, u"Hand", 0, u"right")}),
     2,
     10,
     {23, 21},
     {{22, 4.0}, {30, 5.0}}},
};

// Adds the parameter to the fixture, so each case maps its event on a thread object without
// earlier records.
class ResolveTest : public MappingTest, public testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, GivesTheRecordsElements) {
  const ResolveCase& expected = GetParam();
  const ZRSEvent::Event& record = MapOne(expected.event);
  EXPECT_EQ(record.firstElement, expected.first);
  EXPECT_EQ(record.details.thirdElement, expected.third);
  EXPECT_EQ(record.details.itemElements, expected.items);
  // The doubles can be compared exactly because a value is handed on without arithmetic.
  EXPECT_EQ(record.details.itemValues, expected.values);
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ResolveTest, testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the conversion twice for each type, by itself and through InsertEvents. Types 3, 7 and -1
// must give the state None and still produce a record.
TEST_F(MappingTest, EventTypesBecomeEventStates) {
  const std::pair<std::int32_t, ZRS::EventState> cases[] = {
      {0, ZRS::eEventStatePoint}, {1, ZRS::eEventStateStart}, {2, ZRS::eEventStateEnd},
      {3, ZRS::eEventStateNone},  {7, ZRS::eEventStateNone},  {-1, ZRS::eEventStateNone}};
  for (const auto& [type, state] : cases) {
    SCOPED_TRACE(type);
    const auto eventType = static_cast<Plg::EPluginEventType>(type);
    EXPECT_EQ(thread_.ConvertEventState(eventType), state);
    EXPECT_EQ(MapOne(Event(u"Greet", u"Alice", {}, 0, eventType)).state, state);
  }
}

// Lengths count char16_t units. A comment that is too long is shortened, not refused: 1025 units
// keep the first 1024, and the event is still mapped.
TEST_F(MappingTest, CommentsAreCutTo1024Characters) {
  const std::pair<std::size_t, std::size_t> lengths[] = {{0, 0},       {1, 1},       {1023, 1023},
                                                         {1024, 1024}, {1025, 1024}, {2047, 1024}};
  for (const auto& [given, kept] : lengths) {
    SCOPED_TRACE(given);
    const std::u16string comment(given, u'c');
    const ZRSEvent::Event& record =
        MapOne(Event(u"Greet", u"Alice", {}, 0, Plg::ePluginEventTypePoint, comment));
    EXPECT_EQ(record.comment, comment.substr(0, kept));
  }
}

// The times fall from 900 to -5, so records sorted by time would fail. The second insert must
// append to the records of the first, and its INT64_MAX must come through unchanged.
TEST_F(MappingTest, RecordsKeepTimeAndOrderAndEndWithZero) {
  const std::vector<Plg::KACPluginEvent> first = {Event(u"Greet", u"Alice", {}, 900),
                                                  Event(u"Leave", u"Alice", {}, -5)};
  const std::vector<Plg::KACPluginEvent> second = {Event(u"Nobody", u"Alice", {}, INT64_MAX)};
  ASSERT_TRUE(thread_.InsertEvents(first, kFirstNames, kThirdNames, kItemElements, kItemTexts));
  ASSERT_TRUE(thread_.InsertEvents(second, kFirstNames, kThirdNames, kItemElements, kItemTexts));

  const auto& records = thread_.GetEventRecords();
  ASSERT_EQ(records.size(), 3u) << "one record per event, also with unknown names";
  const std::pair<std::int64_t, std::int32_t> expected[] = {{900, 1}, {-5, 2}, {INT64_MAX, -1}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].timeOffset.GetMicroseconds(), expected[i].first);
    EXPECT_EQ(records[i].firstElement, expected[i].second);
    EXPECT_EQ(records[i].trailing, 0);
  }
}

// Empty maps are no error: InsertEvents still returns true, both names become -1 and the item is
// dropped.
TEST_F(MappingTest, NoElementsAtAllStillGiveOneRecordPerEvent) {
  const events_test::ElementMap none;
  ASSERT_TRUE(thread_.InsertEvents({Event(u"Greet", u"Alice", {Item(kValue, u"Speed", 1.0)})}, none,
                                   none, none, none));
  // at(0) throws when there is no record, where an index would read past the end.
  const ZRSEvent::Event& record = thread_.GetEventRecords().at(0);
  EXPECT_EQ(record.firstElement, -1);
  EXPECT_EQ(record.details.thirdElement, -1);
  EXPECT_TRUE(record.details.itemElements.empty());
  EXPECT_TRUE(record.details.itemValues.empty());
}

// Once the file took a pass's records, the next pass hands on only the names new to the file,
// however often its events name the others.
TEST_F(MappingTest, EachNameGoesToTheFileOnce) {
  // An ASSERT that fails in here leaves only the lambda; the test itself goes on.
  const auto map = [this](std::vector<Plg::KACPluginEventItem> items, std::u16string third) {
    ASSERT_TRUE(thread_.InsertEvents({Event(u"Greet", std::move(third), std::move(items))},
                                     kFirstNames, kThirdNames, kItemElements, kItemTexts));
  };
  map({Item(kPlain, u"Hand", 0, u"left"), Item(kByText, u"Loud", 1, u"Target")}, u"Alice");
  // Plays the part of the file taking the first pass, so the names handed on up to here must not
  // be pending again.
  thread_.DropWrittenRecords();
  map({Item(kPlain, u"Hand", 0, u"left"), Item(kPlain, u"Hand", 0, u"right"),
       Item(kByText, u"Loud", 2, u"Target")},
      u"alice");
  map({Item(kPlain, u"Hand", 0, u"right")}, u"Alice");

  // firstNames stays empty because Greet went out with the first pass, as did Alice and Hand with
  // left. The second pass adds alice and Hand with right, and the third repeats names that are
  // already written or pending.
  ZRSEvent::ElementNames expected;
  expected.thirdNames = {{11, u"alice"}};
  expected.items = {{21, {u"Hand", u"right"}}};
  EXPECT_EQ(thread_.GetPendingNames(), expected);
}

// The mapping rule as a walk over the maps in ascending id: what every lookup must find.
namespace walk {

// The first hit has the lowest id: Greet gives 1, not 5. Id -1 is not skipped here, unlike in
// MatchItem, so a result of -1 is a name that was found, while nullopt is a miss.
std::optional<std::int32_t> Find(const events_test::ElementMap& map, const std::u16string& name) {
  for (const auto& [id, element] : map) {
    if (element == name) return id;
  }
  return std::nullopt;
}

// Skips id -1; the first element of the name without an item text ends the search.
std::optional<std::int32_t> MatchItem(const Plg::KACPluginEventItem& item,
                                      const events_test::ElementMap& itemElements,
                                      const events_test::ElementMap& itemTexts) {
  for (const auto& [id, name] : itemElements) {
    if (name != item.itemName || id == -1) continue;
    const auto text = itemTexts.find(id);
    // Example: NoText with the text y meets element 40 first, which has no text, and gives nothing
    // although 41 would match.
    if (text == itemTexts.end()) return std::nullopt;
    // A different text only moves the search on: Hand with right passes 20 and returns 21.
    if (text->second == item.itemText) return id;
  }
  return std::nullopt;
}

// Holds the four maps in the order in which InsertEvents and UpdateCssElements take them.
// itemTexts is keyed by the id of the item element; it may lack an id or hold one without an
// element.
struct Scheme {
  events_test::ElementMap firstNames, thirdNames, itemElements, itemTexts;
};

// Fills only the names and item parts that the index test compares; state, time and comment are
// left as the record starts out.
ZRSEvent::Event Resolve(const Plg::KACPluginEvent& event, const Scheme& scheme) {
  ZRSEvent::Event record;
  record.firstElement = Find(scheme.firstNames, event.firstName).value_or(-1);
  record.details.thirdElement = Find(scheme.thirdNames, event.thirdName).value_or(-1);
  for (const Plg::KACPluginEventItem& item : event.items) {
    const auto element = MatchItem(item, scheme.itemElements, scheme.itemTexts);
    if (!element) continue;
    if (item.itemType == kValue) {
      // emplace leaves an existing entry alone, so the first value stands: 1.5 and then 2.5 for
      // Speed keep 1.5. Assigning through the index operator would keep the last.
      record.details.itemValues.emplace(*element, item.itemValue);
    } else if (item.itemType == kByText) {
      // at() finds its entry, because MatchItem returns an element only after it has seen its
      // text. The target is looked up by name alone, needs no text of its own and may be the
      // element with id -1.
      const auto target = Find(scheme.itemElements, scheme.itemTexts.at(*element));
      if (target) record.details.itemValues.emplace(*target, item.itemValue);
    } else {
      // The list keeps the order of the items and their repeats, unlike itemValues, which has one
      // entry for an element.
      record.details.itemElements.push_back(*element);
    }
  }
  return record;
}

// Known: the walk ends at the item's element (whose type-2 target is there too), or at an
// element without an item text, which no element added later can get past.
bool ItemKnown(const Plg::KACPluginEventItem& item, const Scheme& scheme) {
  for (const auto& [id, name] : scheme.itemElements) {
    if (name != item.itemName || id == -1) continue;
    const auto text = scheme.itemTexts.find(id);
    if (text == scheme.itemTexts.end()) return true;
    if (text->second != item.itemText) continue;
    // At this point the element's text equals the item's, so for type 2 this asks whether some
    // element bears that text as its name.
    return item.itemType != kByText || Find(scheme.itemElements, text->second).has_value();
  }
  // No element ended the walk, so one added later could still match: the host has to be asked.
  return false;
}

// The expected opposite of UpdateCssNeeded for a single event. Without items all_of is true and
// the two names decide. A name held under id -1 counts as known here, though Resolve gives -1 for
// it just as for a miss.
bool NamesKnown(const Plg::KACPluginEvent& event, const Scheme& scheme) {
  if (!Find(scheme.firstNames, event.firstName) || !Find(scheme.thirdNames, event.thirdName)) {
    return false;
  }
  return std::all_of(event.items.begin(), event.items.end(),
                     [&scheme](const auto& item) { return ItemKnown(item, scheme); });
}

}  // namespace walk

// Schemes and events drawn from few names, so that names are shared, texts are missing, id -1
// and negative ids take part and type-2 targets hit and miss: the cases where a first match
// and the item-text rule decide.
class SchemeDraw {
 public:
  // The seed fixes the sequence of random numbers, so a seed named in a failure message can be run
  // again. One more draw anywhere shifts all later draws of that seed.
  explicit SchemeDraw(std::uint32_t seed) : m_random(seed) {}

  // size counts rounds, not entries: a drawn id may come up again and overwrite the earlier name,
  // so a map can end up smaller than size.
  walk::Scheme Scheme(int size) {
    walk::Scheme scheme;
    for (int i = 0; i < size; ++i) {
      scheme.firstNames[Id(size)] = Name();
      scheme.thirdNames[Id(size)] = Name();
      // Kept in a variable so that the name and the text below go to the same element.
      const std::int32_t item = Id(size);
      scheme.itemElements[item] = Name();
      if (Chance(0.8)) scheme.itemTexts[item] = Name();
      if (Chance(0.1)) scheme.itemTexts[Id(size)] = Name();  // a text without its element
    }
    return scheme;
  }

  // Draws up to five items. The value i + 0.5 differs from item to item, so the comparison shows
  // which of two values for one element was kept.
  Plg::KACPluginEvent Event() {
    std::vector<Plg::KACPluginEventItem> items;
    const int count = Pick(0, 5);
    for (int i = 0; i < count; ++i) {
      items.push_back(events_test::Item(Pick(-1, 3), Name(), i + 0.5, Name()));
    }
    return events_test::Event(Name(), Name(), items);
  }

 private:
  bool Chance(double p) { return std::bernoulli_distribution(p)(m_random); }
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
  // Ids run from -3 to twice the size, so -1 can also come from the second draw. For size 12 that
  // is -3 to 24, few enough for ids to collide.
  std::int32_t Id(int size) { return Chance(0.1) ? -1 : Pick(-3, 2 * size); }
  // The names differ in ways that a loose comparison would miss: letter case, a trailing space,
  // nothing at all, a zero inside. The length 3 is needed, as the last name would otherwise end at
  // its zero and equal b.
  std::u16string Name() {
    static const std::u16string kNames[] = {
        u"a", u"A", u"a ", u"", u"\u00e4", u"b", std::u16string(u"b\0c", 3)};
    // The upper bound is the last index of kNames and has to change with the array.
    return kNames[Pick(0, 6)];
  }

  std::mt19937 m_random;
};

// Seeds 1 to 300 give scheme sizes from 1 to 12, each with 40 events that are resolved by the
// thread and by the walk. The trace names the seed and the event of a mismatch.
TEST(SchemeIndex, FindsWhatTheWalkFindsOnDrawnSchemes) {
  int compared = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SchemeDraw draw(seed);
    const walk::Scheme scheme = draw.Scheme(1 + static_cast<int>(seed % 12));
    std::vector<Plg::KACPluginEvent> events;
    for (int i = 0; i < 40; ++i) events.push_back(draw.Event());

    EventThreadProbe mapped(nullptr, KCGenGUID(), u"Index", "/nonexistent", nullptr);
    ASSERT_TRUE(mapped.InsertEvents(events, scheme.firstNames, scheme.thirdNames,
                                    scheme.itemElements, scheme.itemTexts));
    // A second thread object answers the questions, so its answers cannot depend on the mapping
    // done by the first. It gets the maps through UpdateCssElements, while mapped got them as
    // arguments.
    EventThreadProbe asked(nullptr, KCGenGUID(), u"Index", "/nonexistent", nullptr);
    asked.UpdateCssElements(scheme.firstNames, scheme.thirdNames, scheme.itemElements,
                            scheme.itemTexts);
    const auto& records = mapped.GetEventRecords();
    ASSERT_EQ(records.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", event " << i);
      const ZRSEvent::Event expected = walk::Resolve(events[i], scheme);
      EXPECT_EQ(records[i].firstElement, expected.firstElement);
      EXPECT_EQ(records[i].details.thirdElement, expected.details.thirdElement);
      EXPECT_EQ(records[i].details.itemElements, expected.details.itemElements);
      EXPECT_EQ(records[i].details.itemValues, expected.details.itemValues);
      // Asks with one event at a time, because a batch would give a single answer for all its
      // events.
      EXPECT_EQ(asked.UpdateCssNeeded({events[i]}), !walk::NamesKnown(events[i], scheme));
      ++compared;
    }
  }
  // 300 seeds with 40 events make 12000 comparisons; loops that ended early would otherwise pass
  // unnoticed.
  EXPECT_EQ(compared, 300 * 40);
}

// The maps grow while the thread runs: an index made before must not answer for them.
TEST(SchemeIndex, AnElementAddedLaterIsFound) {
  EventThreadProbe thread(nullptr, KCGenGUID(), u"Index", "/nonexistent", nullptr);
  const Plg::KACPluginEvent event = Event(u"Greet", u"Alice", {Item(kPlain, u"Hand", 0, u"left")});
  const events_test::ElementMap none;
  thread.UpdateCssElements({{5, u"Greet"}}, {{10, u"Alice"}}, none, none);
  // This question has to come before the second update: it makes the thread look names up in the
  // smaller maps, so an answer kept from then would show below.
  EXPECT_TRUE(thread.UpdateCssNeeded({event})) << "the item name is not known yet";
  // The empty maps must not erase anything: Greet and Alice come from the first update and have to
  // be known still.
  thread.UpdateCssElements(none, none, {{20, u"Hand"}}, {{20, u"left"}});
  EXPECT_FALSE(thread.UpdateCssNeeded({event}));
}

// A name known from an earlier batch does not stand for its other texts or a missing target.
TEST(SchemeIndex, AKnownNameWithANewTextOrAMissingTargetIsAskedFor) {
  // At first Foot is known with left only, and Loud carries the text Volume while no element is
  // named Volume. So the type-2 item matches element 21 and still lacks its target.
  EventThreadProbe thread(nullptr, KCGenGUID(), u"Index", "/nonexistent", nullptr);
  thread.UpdateCssElements({{5, u"Step"}}, {{10, u"Alice"}}, {{20, u"Foot"}, {21, u"Loud"}},
                           {{20, u"left"}, {21, u"Volume"}});
  const auto withItem = [](const Plg::KACPluginEventItem& item) {
    return Event(u"Step", u"Alice", {item});
  };
  EXPECT_FALSE(thread.UpdateCssNeeded({withItem(Item(kPlain, u"Foot", 0, u"left"))}));
  EXPECT_TRUE(thread.UpdateCssNeeded({withItem(Item(kPlain, u"Foot", 0, u"right"))}));
  EXPECT_TRUE(thread.UpdateCssNeeded({withItem(Item(kByText, u"Loud", 1, u"Volume"))}))
      << "the element that receives the value is missing";
  const events_test::ElementMap none;
  // Element 22 supplies Foot with right: the walk passes 20, whose text is left, and ends at 22.
  // Element 23 supplies the target Volume and needs no item text, since a target is found by its
  // name.
  thread.UpdateCssElements(none, none, {{22, u"Foot"}, {23, u"Volume"}}, {{22, u"right"}});
  EXPECT_FALSE(thread.UpdateCssNeeded({withItem(Item(kPlain, u"Foot", 0, u"right"))}));
  EXPECT_FALSE(thread.UpdateCssNeeded({withItem(Item(kByText, u"Loud", 1, u"Volume"))}));
}

}  // namespace
