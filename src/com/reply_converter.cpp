/*
 * Turns the arrays that a plug-in allocated into library records and frees those arrays on the way
 * out. Each conversion registers the blocks with a local releaser before it checks anything, so a
 * refusal or an exception frees them just as success does. The counts are then held against the
 * real block sizes, and only after that are records read and appended. Data records take a shared
 * path: ConvertData goes through ReadData, which lends the records to a callback instead of
 * copying them.
 */
#include "com/reply_converter.h"

#include <cstddef>
#include <unordered_set>

#include "host/comutils/utils.h"

namespace {

// How many records of this size the plug-in's block really holds.
template <typename Record>
std::size_t RecordsInBlock(const Record* block) {
  // The division drops a partial record at the end: a 100-byte block of 24-byte records holds 4.
  return CoTaskMemSize(block) / sizeof(Record);
}

// A zero or negative count fits whatever the pointer is, so callers must treat it as an empty
// reply. Testing it first also keeps a negative count from turning into a huge size_t.
template <typename Record>
bool FitsBlock(std::int32_t count, const Record* block) {
  return count <= 0 ||
         (block != nullptr && static_cast<std::size_t>(count) <= RecordsInBlock(block));
}

std::u16string Text(const WCHAR* array, std::size_t length) {
  return KCCuUtils::ConvertC2NString(AsUtf16(array), length);
}

// Frees the blocks of one reply when it goes: each distinct block once, in the order given,
// so a block that two events share (or that another thread got anew meanwhile) is not freed
// twice.
class BlockReleaser {
 public:
  BlockReleaser() = default;
  BlockReleaser(const BlockReleaser&) = delete;
  BlockReleaser& operator=(const BlockReleaser&) = delete;
  ~BlockReleaser() {
    std::unordered_set<void*> freed;
    for (void* block : m_blocks) {
      // Only repeated non-null pointers are skipped: A, B, A, null frees A, B and null.
      if (block != nullptr && !freed.insert(block).second) continue;
      CoTaskMemFree(block);
    }
  }
  void Add(void* block) { m_blocks.push_back(block); }
  void Reserve(std::size_t count) { m_blocks.reserve(count); }

 private:
  std::vector<void*> m_blocks;
};

// Frees the one block of a reply when it goes, null too, as every block handed over is freed.
class OneBlockReleaser {
 public:
  explicit OneBlockReleaser(void* block) : m_block(block) {}
  OneBlockReleaser(const OneBlockReleaser&) = delete;
  OneBlockReleaser& operator=(const OneBlockReleaser&) = delete;
  ~OneBlockReleaser() { CoTaskMemFree(m_block); }

 private:
  void* m_block;
};

// The count must not be negative, since the cast would make it huge. With size 10 and capacity 16,
// a count of 5 changes nothing, while 8 reserves 18.
template <typename List>
void ReserveFor(List* list, std::int32_t count) {
  if (static_cast<std::size_t>(count) > list->capacity() - list->size()) {
    list->reserve(list->size() + static_cast<std::size_t>(count));
  }
}

// Reads the items without a bounds check of its own, so ConvertEvents must have matched itemCount
// to the item array first. A count of zero or less gives an event without items.
Plg::KACPluginEvent ToEvent(const KACPlgEventRecord& record) {
  Plg::KACPluginEvent event;
  event.eventType = static_cast<Plg::EPluginEventType>(record.type);
  event.time = record.time;
  event.firstName = Text(record.firstName, kPlgTextLength);
  event.secondName = Text(record.secondName, kPlgTextLength);
  event.thirdName = Text(record.thirdName, kPlgTextLength);
  event.comment = Text(record.comment, kPlgCommentLength);
  if (record.itemCount > 0) {
    event.items.reserve(static_cast<std::size_t>(record.itemCount));
    for (std::int32_t i = 0; i < record.itemCount; ++i) {
      const KACPlgEventItemRecord& item = record.items[i];
      event.items.push_back({KACPlgReplyConverter::ItemType(item.type),
                             Text(item.name, kPlgTextLength), item.value,
                             Text(item.text, kPlgTextLength)});
    }
  }
  return event;
}

}  // namespace

std::int32_t KACPlgReplyConverter::ItemType(std::int32_t type) {
  return type >= Plg::eItemTypePlain && type <= Plg::eItemTypeValueByText ? type
                                                                          : Plg::eItemTypeUnknown;
}

bool KACPlgReplyConverter::ConvertEvents(std::int32_t count, KACPlgEventRecord* records,
                                         std::vector<Plg::KACPluginEvent>* events) {
  BlockReleaser releaser;
  // Item pointers may be read only from records inside the block, even if the count is about to be
  // refused. With a count of 10 and room for 4, four item arrays and the record array are freed,
  // and the result is false.
  const std::size_t readable =
      count > 0 && records != nullptr
          ? std::min(static_cast<std::size_t>(count), RecordsInBlock(records))
          : 0;
  // One extra place is for the record array; with the room reserved, no Add below has to allocate.
  releaser.Reserve(readable + 1);
  for (std::size_t i = 0; i < readable; ++i) releaser.Add(records[i].items);
  releaser.Add(records);

  if (events == nullptr || !FitsBlock(count, records)) return false;
  // Every item count is checked before the first append, so a refused reply leaves events as it
  // was.
  for (std::size_t i = 0; i < readable; ++i) {
    if (!FitsBlock(records[i].itemCount, records[i].items)) return false;
  }
  // Must precede ReserveFor, which takes no negative count.
  if (count <= 0) return true;
  ReserveFor(events, count);
  for (std::size_t i = 0; i < readable; ++i) events->push_back(ToEvent(records[i]));
  return true;
}

bool KACPlgReplyConverter::ConvertChannels(std::int32_t count, KACPlgChannelRecord* records,
                                           std::vector<Plg::KACPlgChannelInfo>* channels) {
  BlockReleaser releaser;
  releaser.Add(records);
  if (channels == nullptr || !FitsBlock(count, records)) return false;
  for (std::int32_t i = 0; i < count; ++i) {
    const KACPlgChannelRecord& record = records[i];
    channels->push_back(
        {record.channelId, record.sampleRate, Text(record.firstText, kPlgTextLength),
         Text(record.secondText, kPlgTextLength), Text(record.thirdText, kPlgTextLength)});
  }
  return true;
}

bool KACPlgReplyConverter::ConvertData(std::int32_t count, KACPlgDataRecord* records,
                                       std::vector<Plg::KACPluginData>* samples) {
  if (samples == nullptr) {
    // ReadData, which otherwise frees the block, is not reached on this path.
    CoTaskMemFree(records);
    return false;
  }
  return ReadData(count, records, [samples](std::span<const KACPlgDataRecord> delivered) {
    ReserveFor(samples, static_cast<std::int32_t>(delivered.size()));
    for (const KACPlgDataRecord& record : delivered) {
      samples->push_back({record.time, record.channelId, record.value});
    }
  });
}

bool KACPlgReplyConverter::ReadData(std::int32_t count, KACPlgDataRecord* records,
                                    const DataReader& read) {
  // One block: nothing to tell apart, and an empty fetch allocates nothing.
  const OneBlockReleaser releaser(records);
  if (!FitsBlock(count, records)) return false;
  // The span is valid only during this call, as the releaser frees the block on return, also when
  // read throws.
  if (count > 0) read(std::span<const KACPlgDataRecord>(records, static_cast<std::size_t>(count)));
  return true;
}
