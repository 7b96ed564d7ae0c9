/*
 * Runs the plug-in wrapper on replies built by hand and checks what it converts, what it refuses
 * and what it frees. A raw generator hands over its fields as they stand, the blocks come from the
 * task allocator, and the allocator's counters tell whether the wrapper freed them. A successful
 * call or a refused reply leaves the blocks to the wrapper; after a failed HRESULT they stay with
 * the test. Blocks made before the first reading of the counters show up as a negative change in
 * live blocks once freed.
 */
#include "com/reply_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "support/fake_wrappers.h"

namespace {

// Hands over exactly the reply a test built, to see what the wrapper reads and frees.
class RawEventGenerator : public fake::FakeEventGenerator {
 public:
  // The defaults make a successful, empty reply that is not complete; a test sets only what it is
  // about.
  HRESULT result = S_OK;
  LONG count = 0;
  KACPlgEventRecord* records = nullptr;
  boolean done = 0;

  // The outputs are written even when result is a failure, so a test can tell whether the wrapper
  // leaves them alone.
  HRESULT GetEvents(LONG* c, KACPlgEventRecord** r, boolean* d) override {
    *c = count;
    *r = records;
    *d = done;
    return result;
  }
};

class RawDataGenerator : public fake::FakeDataGenerator {
 public:
  HRESULT result = S_OK;
  LONG count = 0;
  KACPlgDataRecord* records = nullptr;
  KACPlgChannelRecord* channels = nullptr;
  boolean done = 0;
  int fetches = 0;

  HRESULT GetData(LONG* c, KACPlgDataRecord** r, boolean* d) override {
    ++fetches;
    *c = count;
    *r = records;
    *d = done;
    return result;
  }
  HRESULT GetChannels(LONG* c, KACPlgChannelRecord** r) override {
    *c = count;
    *r = channels;
    return result;
  }
};

template <typename Record>
Record* Allocate(std::size_t n) {
  // From the task allocator, so that the wrapper can ask for the block's size and free it. Zeroed,
  // so texts are empty and item arrays are null with a count of 0 until a test sets them.
  auto* block = static_cast<Record*>(CoTaskMemAlloc(n * sizeof(Record)));
  std::memset(static_cast<void*>(block), 0, n * sizeof(Record));
  return block;
}

// Writes no terminator: the full length leaves a text unterminated, one less leaves the zero from
// Allocate at its end.
void Fill(WCHAR* array, std::size_t length, char16_t c) { std::fill_n(array, length, c); }

// Counts what the allocator saw between construction and the call of Delta.
class AllocatorWatch {
 public:
  AllocatorWatch() { CoTaskMemGetStats(&m_before); }
  CoTaskMemStats Delta() const {
    CoTaskMemStats now;
    CoTaskMemGetStats(&now);
    // A block allocated before the watch and freed within it gives -1 live blocks; the tests cast
    // the number to a signed type to compare it.
    return {now.allocations - m_before.allocations, now.freeCalls - m_before.freeCalls,
            now.nullFreeCalls - m_before.nullFreeCalls, now.liveBlocks - m_before.liveBlocks};
  }

 private:
  CoTaskMemStats m_before;
};

struct EventsFixture : ::testing::Test {
  RawEventGenerator plugin;
  std::shared_ptr<KACPlgComWrapperEeg> wrapper = fake::Wrap(&plugin);
  std::vector<Plg::KACPluginEvent> events;
  bool complete = false;
};

TEST_F(EventsFixture, EmptyReplyFreesTheNullArrayOnce) {
  plugin.done = 1;
  AllocatorWatch watch;
  EXPECT_TRUE(wrapper->GetEvents(&events, &complete));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(complete);
  // Freeing null counts both as a free call and as a null one, so one call makes both numbers 1.
  EXPECT_EQ(watch.Delta().freeCalls, 1u);
  EXPECT_EQ(watch.Delta().nullFreeCalls, 1u);
}

TEST_F(EventsFixture, ThreeEventsWithoutItemsFreeEachNullItemArrayThenTheArray) {
  plugin.records = Allocate<KACPlgEventRecord>(3);
  plugin.count = 3;
  AllocatorWatch watch;
  ASSERT_TRUE(wrapper->GetEvents(&events, &complete));
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].items.empty());
  // Three null item arrays and the record array make 4 calls, of which only the last frees a
  // block, hence -1 live.
  EXPECT_EQ(watch.Delta().freeCalls, 4u);
  EXPECT_EQ(watch.Delta().nullFreeCalls, 3u);
  EXPECT_EQ(static_cast<std::int64_t>(watch.Delta().liveBlocks), -1);
}

// After a failed call the array still belongs to the plug-in, whatever the outputs say: its size
// can still be asked, and the test frees it itself.
TEST_F(EventsFixture, FailedCallLeavesTheArrayAloneAndTheFlagUnwritten) {
  plugin.records = Allocate<KACPlgEventRecord>(2);
  plugin.count = 2;
  plugin.done = 1;
  plugin.result = E_FAIL;
  AllocatorWatch watch;
  EXPECT_FALSE(wrapper->GetEvents(&events, &complete));
  EXPECT_FALSE(complete);
  EXPECT_EQ(watch.Delta().freeCalls, 0u);
  EXPECT_EQ(CoTaskMemSize(plugin.records), 2 * sizeof(KACPlgEventRecord));
  CoTaskMemFree(plugin.records);
}

TEST_F(EventsFixture, ConvertsFieldsAndItemsAndAppends) {
  events.resize(2);
  plugin.records = Allocate<KACPlgEventRecord>(1);
  plugin.count = 1;
  KACPlgEventRecord& record = plugin.records[0];
  record.type = 2;
  record.time = 1'500'000;
  std::u16string first = u"Walk";
  std::copy(first.begin(), first.end(), record.firstName);
  Fill(record.comment, kPlgCommentLength - 1, u'c');
  record.itemCount = 2;
  record.items = Allocate<KACPlgEventItemRecord>(2);
  // The record's item ends with type and text, while the converted one begins with the type: {A,
  // 2.5, 1, x} becomes {1, A, 2.5, x}.
  record.items[0] = {{u'A'}, 2.5, 1, {u'x'}};
  record.items[1] = {{u'B'}, 0.0, 5, {}};

  ASSERT_TRUE(wrapper->GetEvents(&events, &complete));
  ASSERT_EQ(events.size(), 3u) << "appended behind what the list held";
  const Plg::KACPluginEvent& event = events[2];
  EXPECT_EQ(event.eventType, 2);
  EXPECT_EQ(event.time, 1'500'000);
  EXPECT_EQ(event.firstName, u"Walk");
  EXPECT_EQ(event.comment.size(), kPlgCommentLength - 1) << "the comment is kept whole here";
  ASSERT_EQ(event.items.size(), 2u);
  EXPECT_EQ(event.items[0], (Plg::KACPluginEventItem{1, u"A", 2.5, u"x"}));
  EXPECT_EQ(event.items[1].itemType, -1) << "an unknown item type";
}

TEST_F(EventsFixture, UnterminatedTextsEndAtTheirArray) {
  plugin.records = Allocate<KACPlgEventRecord>(1);
  plugin.count = 1;
  // No zero remains in any of the three arrays, so a read that looked only for a terminator would
  // run on past the array.
  Fill(plugin.records[0].firstName, kPlgTextLength, u'f');
  Fill(plugin.records[0].secondName, kPlgTextLength, u's');
  Fill(plugin.records[0].comment, kPlgCommentLength, u'c');
  ASSERT_TRUE(wrapper->GetEvents(&events, &complete));
  EXPECT_EQ(events[0].firstName, std::u16string(kPlgTextLength, u'f'));
  EXPECT_EQ(events[0].secondName, std::u16string(kPlgTextLength, u's'));
  EXPECT_EQ(events[0].comment, std::u16string(kPlgCommentLength, u'c'));
}

// Replies that do not fit their blocks are refused whole, and every block is still freed.
TEST_F(EventsFixture, InconsistentRepliesAreRefusedWholeAndFreed) {
  const struct {
    const char* name;
    std::function<void(RawEventGenerator&)> build;
  } cases[] = {
      {"count larger than the block",
       [](auto& p) {
         // The block holds 2 records and the count says 3. The first record's item block has to be
         // freed as well, although the reply is refused.
         p.records = Allocate<KACPlgEventRecord>(2);
         p.records[0].itemCount = 1;
         p.records[0].items = Allocate<KACPlgEventItemRecord>(1);
         p.count = 3;
       }},
      {"positive count with a null array", [](auto& p) { p.count = 4; }},
      {"array that is no block",
       [](auto& p) {
         static KACPlgEventRecord stack[1];
         p.records = stack;
         p.count = 1;
       }},
      {"item count larger than its block",
       [](auto& p) {
         // The first record is valid; the second names 3 items in a block for 2. Nothing of the
         // first may reach the list either.
         p.records = Allocate<KACPlgEventRecord>(2);
         p.records[1].itemCount = 3;
         p.records[1].items = Allocate<KACPlgEventItemRecord>(2);
         p.count = 2;
       }},
      {"item count with null items",
       [](auto& p) {
         p.records = Allocate<KACPlgEventRecord>(1);
         p.records[0].itemCount = 1;
         p.count = 1;
       }},
  };
  for (const auto& c : cases) {
    RawEventGenerator raw;
    auto rawWrapper = fake::Wrap(&raw);
    raw.done = 1;
    CoTaskMemStats before;
    // Read before the blocks are built, so once all are freed the live count is the same again
    // rather than lower.
    CoTaskMemGetStats(&before);
    c.build(raw);
    std::vector<Plg::KACPluginEvent> list(1);
    bool flag = false;
    EXPECT_FALSE(rawWrapper->GetEvents(&list, &flag)) << c.name;
    EXPECT_EQ(list.size(), 1u) << c.name;
    EXPECT_FALSE(flag) << c.name;
    CoTaskMemStats after;
    CoTaskMemGetStats(&after);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks) << c.name << ": every block freed";
  }
}

// Freeing the items right after the first event would leave the second to read freed memory, so
// both are converted before the frees. One item block and the record array make 2 free calls, not
// 3.
TEST_F(EventsFixture, ItemArraySharedByTwoEventsIsReadBeforeItIsFreedOnce) {
  plugin.records = Allocate<KACPlgEventRecord>(2);
  plugin.count = 2;
  auto* items = Allocate<KACPlgEventItemRecord>(1);
  items[0].name[0] = u'S';
  for (int i = 0; i < 2; ++i) {
    plugin.records[i].itemCount = 1;
    plugin.records[i].items = items;
  }
  AllocatorWatch watch;
  ASSERT_TRUE(wrapper->GetEvents(&events, &complete));
  EXPECT_EQ(events[1].items[0].itemName, u"S");
  EXPECT_EQ(watch.Delta().freeCalls, 2u) << "the shared block once, then the array";
}

TEST(ItemType, KeepsZeroToTwoAndMapsTheRestToMinusOne) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 0},  {1, 1},  {2, 2},
                                                         {3, -1}, {7, -1}, {-1, -1}};
  for (const auto& [in, out] : cases) EXPECT_EQ(KACPlgReplyConverter::ItemType(in), out) << in;
}

TEST(DataReply, ConvertsSamplesInTheirOwnFieldOrder) {
  RawDataGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  plugin.records = Allocate<KACPlgDataRecord>(1);
  plugin.records[0] = {3, 1'500'000, 2.5};
  plugin.count = 1;
  std::vector<Plg::KACPluginData> samples;
  // Starts as true, so that the false below must come from the reply.
  bool complete = true;
  ASSERT_TRUE(wrapper->GetData(&samples, &complete));
  EXPECT_FALSE(complete);
  ASSERT_EQ(samples.size(), 1u);
  // The first two fields change places: {3, 1500000, 2.5} becomes {1500000, 3, 2.5}.
  EXPECT_EQ(samples[0], (Plg::KACPluginData{1'500'000, 3, 2.5}));
}

TEST(DataReply, RefusesCountsBeyondTheBlockAndKeepsTheFlag) {
  RawDataGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  plugin.records = Allocate<KACPlgDataRecord>(2);
  plugin.count = 1'000'000;
  plugin.done = 1;
  AllocatorWatch watch;
  std::vector<Plg::KACPluginData> samples;
  bool complete = false;
  EXPECT_FALSE(wrapper->GetData(&samples, &complete));
  EXPECT_TRUE(samples.empty());
  EXPECT_FALSE(complete);
  EXPECT_EQ(static_cast<std::int64_t>(watch.Delta().liveBlocks), -1);

  plugin.count = -5;
  // The refused call already freed the block, so the pointer is cleared before the next call hands
  // it over again.
  plugin.records = nullptr;
  EXPECT_TRUE(wrapper->GetData(&samples, &complete)) << "a negative count means no records";
  EXPECT_TRUE(complete);
}

// The data thread reads the plug-in's block where it lies: once, after the count check, and
// the block is freed after the read, also when the reply is refused.
TEST(DataReply, ReadDataHandsOverTheBlockInPlaceOnlyWhenTheCountFits) {
  const struct {
    const char* what;
    std::int32_t count;
    std::size_t allocated;  // records in the block; 0: no block
    // Differs from read for a count of 0 or less: the call succeeds, but the reader is not called.
    bool accepted;
    bool read;
  } cases[] = {
      {"the whole block", 3, 3, true, true},
      {"part of the block", 2, 3, true, true},
      {"a count beyond the block", 4, 3, false, false},
      {"a count without a block", 1, 0, false, false},
      {"no records", 0, 0, true, false},
      {"a negative count", -7, 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawDataGenerator plugin;
    auto wrapper = fake::Wrap(&plugin);
    plugin.records = c.allocated > 0 ? Allocate<KACPlgDataRecord>(c.allocated) : nullptr;
    for (std::size_t i = 0; i < c.allocated; ++i) {
      plugin.records[i] = {static_cast<std::int32_t>(i), static_cast<std::int64_t>(i) * 10, 0.5};
    }
    plugin.count = c.count;
    plugin.done = 1;
    const KACPlgDataRecord* block = plugin.records;
    AllocatorWatch watch;
    int reads = 0;
    bool complete = false;
    const bool accepted = wrapper->ReadData(
        [&](std::span<const KACPlgDataRecord> records) {
          ++reads;
          EXPECT_EQ(records.data(), block) << "read in place";
          EXPECT_EQ(records.size(), static_cast<std::size_t>(c.count));
          EXPECT_EQ(CoTaskMemSize(records.data()), c.allocated * sizeof(KACPlgDataRecord))
              << "still live while it is read";
          // Times are 10 times the index, so with 2 of 3 records read the last time is 10: the
          // span ends at the count, not at the block.
          EXPECT_EQ(records.back().time, (c.count - 1) * 10);
        },
        &complete);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(reads, c.read ? 1 : 0);
    EXPECT_EQ(complete, c.accepted) << "the flag is written only on success";
    // A row with a block loses exactly that one, be it read, refused or left unread for a negative
    // count.
    EXPECT_EQ(static_cast<std::int64_t>(watch.Delta().liveBlocks), c.allocated > 0 ? -1 : 0);
  }
}

TEST(DataReply, ReadDataWithoutAReaderAsksNothing) {
  RawDataGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  bool complete = true;
  // The null reader is refused before the plug-in is asked: no fetch is counted and the flag keeps
  // its true.
  EXPECT_FALSE(wrapper->ReadData(nullptr, &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(plugin.fetches, 0);
}

TEST(ChannelReply, CopiesTextsUpToTheirArray) {
  RawDataGenerator plugin;
  auto wrapper = fake::Wrap(&plugin);
  plugin.channels = Allocate<KACPlgChannelRecord>(1);
  plugin.count = 1;
  plugin.channels[0].channelId = 7;
  plugin.channels[0].sampleRate = 256.0;
  // Fills the array to its end, while the unit below is short and ends at the zero left by
  // Allocate.
  Fill(plugin.channels[0].firstText, kPlgTextLength, u'x');
  std::u16string unit = u"mV";
  std::copy(unit.begin(), unit.end(), plugin.channels[0].secondText);
  std::vector<Plg::KACPlgChannelInfo> channels;
  ASSERT_TRUE(wrapper->GetChannels(&channels));
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0],
            (Plg::KACPlgChannelInfo{7, 256.0, std::u16string(kPlgTextLength, u'x'), u"mV", u""}));
}

}  // namespace
