// Fuzzes KACPlgReplyConverter with the replies a faulty plug-in could hand over: any count,
// record blocks shorter or longer than the count, item arrays that are null, inside or past
// the record block, shared with another event or no block at all, texts without terminator.
//
// Input layout (fuzz_bytes.h; seeds from make_seeds.cpp):
//   u8   reply % 3: 0 events, 1 channels, 2 samples
//   u8   bit 0: no output list; bits 1-2 % 3, the record array: 0 a task block, 1 null,
//        2 memory that is no task block
//   i32  count
//   u16  size of the record block in bytes, % (kMaxRecords records + 1)
//   u8   filler of the block: what no field sets (the rest of a text after its terminator,
//        a record cut off by the end of the block)
//   then, for each whole record in the block:
//     event:   i32 type, i64 time, 3 texts, i32 itemCount, item array, comment text
//     channel: i32 id, f64 rate, 3 texts
//     sample:  i32 id, i64 time, f64 value
//   text:  u16 length % (array length + 1), then that many char16; the whole array length
//          leaves the text without terminator
//   item array: u8 % 7: 0 null, 1 a new block, 2 inside the record block, 3 just past the
//          record block, 4 the previous event's item array, 5 the record block itself,
//          6 memory that is no block. A new block: u8 items % (kMaxItems + 1), u16 extra
//          bytes % item size, then for each whole item: name text, f64 value, i32 type, text.
//          Records at or past the count get no new block: they are no part of the reply, so
//          their arrays are never handed over.
//
// Checks: the result is what the contract says (false for a count or item count that its
// block cannot hold); false appends nothing; true appends exactly the records, texts ending at
// their terminator or their array; every task block handed over is gone afterwards and none
// is freed twice.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "com/plugin_interfaces.h"
#include "com/plugin_records.h"
#include "com/reply_converter.h"
#include "fuzz_bytes.h"
#include "platform/com_api.h"

namespace {

using lum_fuzz::ByteReader;

constexpr std::size_t kMaxRecords = 4;
constexpr std::size_t kMaxItems = 4;

// Memory that is no task block: the converter may neither trust its size nor free it.
alignas(16) std::uint8_t g_notABlock[sizeof(KACPlgEventRecord) * 2];

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

template <std::size_t N>
void FillText(ByteReader& in, char16_t (&text)[N]) {
  const std::size_t length = in.Take<std::uint16_t>() % (N + 1);
  in.TakeInto(text, length * sizeof(char16_t));
  if (length < N) text[length] = u'\0';
}

template <std::size_t N>
std::u16string ExpectedText(const char16_t (&text)[N]) {
  std::size_t length = 0;
  while (length < N && text[length] != u'\0') ++length;
  return {text, length};
}

// One reply as the plug-in hands it over, with the sizes of the task blocks it is made of.
template <typename Record>
struct Reply {
  std::int32_t count = 0;
  Record* records = nullptr;
  std::map<const void*, std::size_t> blockBytes;  // every task block of the reply
  std::uint8_t filler = 0;
  KACPlgEventItemRecord* lastItems = nullptr;

  std::size_t BytesOf(const void* block) const {
    const auto it = blockBytes.find(block);
    return it == blockBytes.end() ? 0 : it->second;
  }
  std::size_t WholeRecords() const { return BytesOf(records) / sizeof(Record); }
  // The records that the reply really holds: those within both the count and the block.
  std::size_t Readable() const {
    return count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(count), WholeRecords()) : 0;
  }
  bool CountFits() const { return count <= 0 || static_cast<std::size_t>(count) <= WholeRecords(); }

  void* Allocate(std::size_t bytes) {
    void* block = CoTaskMemAlloc(bytes);
    Check(block != nullptr, "task allocator gave memory");
    std::memset(block, filler, bytes);
    blockBytes[block] = bytes;
    return block;
  }
};

using EventReply = Reply<KACPlgEventRecord>;

void FillItem(ByteReader& in, KACPlgEventItemRecord& item) {
  FillText(in, item.name);
  item.value = in.Take<double>();
  item.type = in.Take<std::int32_t>();
  FillText(in, item.text);
}

KACPlgEventItemRecord* ItemArray(ByteReader& in, EventReply& reply, std::size_t index) {
  auto* base = reinterpret_cast<std::uint8_t*>(reply.records);
  const std::size_t recordBytes = reply.BytesOf(reply.records);
  auto at = [](void* p) { return static_cast<KACPlgEventItemRecord*>(p); };
  switch (in.Take<std::uint8_t>() % 7) {
    case 1: {
      const std::size_t items = in.Take<std::uint8_t>() % (kMaxItems + 1);
      const std::size_t extra = in.Take<std::uint16_t>() % sizeof(KACPlgEventItemRecord);
      if (index >= static_cast<std::size_t>(std::max(reply.count, 0))) return nullptr;
      auto* array = at(reply.Allocate(items * sizeof(KACPlgEventItemRecord) + extra));
      for (std::size_t i = 0; i < items; ++i) FillItem(in, array[i]);
      return array;
    }
    case 2:
      return recordBytes >= 16 ? at(base + 8) : nullptr;
    case 3:
      return base != nullptr ? at(base + recordBytes) : nullptr;
    case 4:
      return reply.lastItems;
    case 5:
      return at(base);
    case 6:
      return at(g_notABlock);
    default:
      return nullptr;
  }
}

void FillRecord(ByteReader& in, KACPlgEventRecord& record, EventReply& reply, std::size_t index) {
  record.type = in.Take<std::int32_t>();
  record.time = in.Take<std::int64_t>();
  FillText(in, record.firstName);
  FillText(in, record.secondName);
  FillText(in, record.thirdName);
  record.itemCount = in.Take<std::int32_t>();
  record.items = ItemArray(in, reply, index);
  if (record.items != nullptr) reply.lastItems = record.items;
  FillText(in, record.comment);
}

void FillRecord(ByteReader& in, KACPlgChannelRecord& record, Reply<KACPlgChannelRecord>&,
                std::size_t) {
  record.channelId = in.Take<std::int32_t>();
  record.sampleRate = in.Take<double>();
  FillText(in, record.firstText);
  FillText(in, record.secondText);
  FillText(in, record.thirdText);
}

void FillRecord(ByteReader& in, KACPlgDataRecord& record, Reply<KACPlgDataRecord>&, std::size_t) {
  record.channelId = in.Take<std::int32_t>();
  record.time = in.Take<std::int64_t>();
  record.value = in.Take<double>();
}

template <typename Record>
Reply<Record> MakeReply(ByteReader& in, std::uint8_t arrayKind) {
  Reply<Record> reply;
  reply.count = in.Take<std::int32_t>();
  const std::size_t bytes = in.Take<std::uint16_t>() % (kMaxRecords * sizeof(Record) + 1);
  reply.filler = in.Take<std::uint8_t>();
  if (arrayKind == 1) return reply;
  if (arrayKind == 2) {
    reply.records = reinterpret_cast<Record*>(g_notABlock);
    return reply;
  }
  reply.records = static_cast<Record*>(reply.Allocate(bytes));
  for (std::size_t i = 0; i < reply.WholeRecords(); ++i) FillRecord(in, reply.records[i], reply, i);
  return reply;
}

// What the converter must deliver for the records it may read, taken before it frees them.
Plg::KACPluginEvent Expected(const KACPlgEventRecord& record) {
  Plg::KACPluginEvent event;
  event.eventType = static_cast<Plg::EPluginEventType>(record.type);
  event.time = record.time;
  event.firstName = ExpectedText(record.firstName);
  event.secondName = ExpectedText(record.secondName);
  event.thirdName = ExpectedText(record.thirdName);
  event.comment = ExpectedText(record.comment);
  for (std::int32_t i = 0; i < record.itemCount; ++i) {
    const KACPlgEventItemRecord& item = record.items[i];
    const std::int32_t type = item.type >= 0 && item.type <= 2 ? item.type : -1;
    event.items.push_back({type, ExpectedText(item.name), item.value, ExpectedText(item.text)});
  }
  return event;
}

Plg::KACPlgChannelInfo Expected(const KACPlgChannelRecord& record) {
  return {record.channelId, record.sampleRate, ExpectedText(record.firstText),
          ExpectedText(record.secondText), ExpectedText(record.thirdText)};
}

Plg::KACPluginData Expected(const KACPlgDataRecord& record) {
  return {record.time, record.channelId, record.value};
}

bool Same(const Plg::KACPluginEvent& a, const Plg::KACPluginEvent& b) {
  if (a.eventType != b.eventType || a.time != b.time || a.firstName != b.firstName ||
      a.secondName != b.secondName || a.thirdName != b.thirdName || a.comment != b.comment ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const Plg::KACPluginEventItem& x = a.items[i];
    const Plg::KACPluginEventItem& y = b.items[i];
    if (x.itemType != y.itemType || x.itemName != y.itemName || x.itemText != y.itemText ||
        !SameBits(x.itemValue, y.itemValue)) {
      return false;
    }
  }
  return true;
}

bool Same(const Plg::KACPlgChannelInfo& a, const Plg::KACPlgChannelInfo& b) {
  return a.channelId == b.channelId && SameBits(a.sampleRate, b.sampleRate) &&
         a.firstText == b.firstText && a.secondText == b.secondText && a.thirdText == b.thirdText;
}

bool Same(const Plg::KACPluginData& a, const Plg::KACPluginData& b) {
  return a.time == b.time && a.channelId == b.channelId && SameBits(a.value, b.value);
}

// The item arrays are only the reply's business for events.
bool ItemsFit(const EventReply& reply) {
  for (std::size_t i = 0; i < reply.Readable(); ++i) {
    const KACPlgEventRecord& record = reply.records[i];
    if (record.itemCount > 0 && static_cast<std::size_t>(record.itemCount) >
                                    reply.BytesOf(record.items) / sizeof(KACPlgEventItemRecord)) {
      return false;
    }
  }
  return true;
}
template <typename Record>
bool ItemsFit(const Reply<Record>&) {
  return true;
}

// Distinct non-null pointers the reply hands over, each of which may be freed once.
std::size_t HandedOver(const EventReply& reply) {
  std::map<const void*, int> pointers;
  for (std::size_t i = 0; i < reply.Readable(); ++i) pointers[reply.records[i].items];
  pointers[reply.records];
  pointers.erase(nullptr);
  return pointers.size();
}
template <typename Record>
std::size_t HandedOver(const Reply<Record>& reply) {
  return reply.records != nullptr ? 1 : 0;
}

bool Convert(std::int32_t count, KACPlgEventRecord* records,
             std::vector<Plg::KACPluginEvent>* out) {
  return KACPlgReplyConverter::ConvertEvents(count, records, out);
}
bool Convert(std::int32_t count, KACPlgChannelRecord* records,
             std::vector<Plg::KACPlgChannelInfo>* out) {
  return KACPlgReplyConverter::ConvertChannels(count, records, out);
}
bool Convert(std::int32_t count, KACPlgDataRecord* records, std::vector<Plg::KACPluginData>* out) {
  return KACPlgReplyConverter::ConvertData(count, records, out);
}

template <typename Record>
void Run(ByteReader& in, bool withOutput, std::uint8_t arrayKind) {
  CoTaskMemStats before{};
  CoTaskMemGetStats(&before);
  Reply<Record> reply = MakeReply<Record>(in, arrayKind);

  const bool mustSucceed = withOutput && reply.CountFits() && ItemsFit(reply);
  using Output = decltype(Expected(std::declval<Record>()));
  std::vector<Output> expected;
  if (mustSucceed) {
    for (std::size_t i = 0; i < reply.Readable(); ++i)
      expected.push_back(Expected(reply.records[i]));
  }
  const std::size_t handedOver = HandedOver(reply);

  // One record is there before the call, so that "appended" can be told from "replaced".
  const Output sentinel = Expected(Record{});
  std::vector<Output> out{sentinel};
  const bool ok = Convert(reply.count, reply.records, withOutput ? &out : nullptr);

  CoTaskMemStats after{};
  CoTaskMemGetStats(&after);
  Check(after.liveBlocks == before.liveBlocks, "every block of the reply is freed");
  Check((after.freeCalls - after.nullFreeCalls) - (before.freeCalls - before.nullFreeCalls) <=
            handedOver,
        "no pointer is freed twice");
  Check(ok == mustSucceed, "the reply is accepted exactly when its blocks hold it");
  Check(Same(out.front(), sentinel), "the list's earlier records stay");
  Check(out.size() == 1 + expected.size(), "true appends the records, false nothing");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Check(Same(out[i + 1], expected[i]), "each record is delivered as the plug-in wrote it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t kind = in.Take<std::uint8_t>() % 3;
  const std::uint8_t flags = in.Take<std::uint8_t>();
  const bool withOutput = (flags & 1) == 0;
  const std::uint8_t arrayKind = static_cast<std::uint8_t>(((flags >> 1) & 3) % 3);
  switch (kind) {
    case 0:
      Run<KACPlgEventRecord>(in, withOutput, arrayKind);
      break;
    case 1:
      Run<KACPlgChannelRecord>(in, withOutput, arrayKind);
      break;
    default:
      Run<KACPlgDataRecord>(in, withOutput, arrayKind);
      break;
  }
  return 0;
}
