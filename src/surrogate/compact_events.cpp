/*
 * Converts events between the fixed-size records of the plug-in contract and Cap'n Proto messages.
 * WriteEvent goes from record to message, cutting texts at their terminator; EventRecords goes
 * back, allocating records with CoTaskMemAlloc. The plug-in's own item count travels beside the
 * item list, so the two may differ on arrival.
 */
#include "surrogate/compact_events.h"

#include <algorithm>
#include <cstring>

#include "surrogate/reply_blocks.h"

namespace surrogate {

namespace {

// A view into the record, not a copy. Without a terminator the whole field is used, so the search
// never runs past it.
capnp::Data::Reader UsedPart(const WCHAR* field, std::size_t length) {
  const WCHAR* end = std::find(field, field + length, WCHAR{0});
  return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(field),
                             static_cast<std::size_t>(end - field) * sizeof(WCHAR));
}

// The text into its field, terminated unless it fills the field, as the plug-in left it; what
// lies past the terminator is never read.
void Fill(WCHAR* field, std::size_t length, capnp::Data::Reader text) {
  // Whole UTF-16 units only, and no more than the field holds: 5 bytes give 2 units.
  const std::size_t units = std::min(text.size() / sizeof(WCHAR), length);
  std::memcpy(field, text.begin(), units * sizeof(WCHAR));
  if (units < length) field[units] = 0;
}

KACPlgEventItemRecord* ItemRecords(capnp::List<::Item>::Reader items) {
  // Null when there are no items, and also when the allocation fails, since the loop below is then
  // skipped.
  if (items.size() == 0) return nullptr;
  auto* records = static_cast<KACPlgEventItemRecord*>(
      CoTaskMemAlloc(items.size() * sizeof(KACPlgEventItemRecord)));
  for (unsigned i = 0; records != nullptr && i < items.size(); ++i) {
    const auto item = items[i];
    KACPlgEventItemRecord& record = records[i];
    Fill(record.name, kPlgTextLength, item.getName());
    record.value = item.getValue();
    record.type = item.getType();
    Fill(record.text, kPlgTextLength, item.getText());
  }
  return records;
}

std::uint64_t HeldBytes(capnp::List<::Event>::Reader events) {
  std::uint64_t bytes = 0;
  for (const auto event : events) bytes += HeldEventBytes(event.getItems().size());
  return bytes;
}

}  // namespace

std::uint64_t HeldEventBytes(std::size_t items) {
  return sizeof(KACPlgEventRecord) + items * sizeof(KACPlgEventItemRecord);
}

void WriteEvent(const KACPlgEventRecord& record, std::size_t items, ::Event::Builder event) {
  event.setType(record.type);
  event.setTime(record.time);
  event.setItemCount(record.itemCount);
  event.setFirstName(UsedPart(record.firstName, kPlgTextLength));
  event.setSecondName(UsedPart(record.secondName, kPlgTextLength));
  event.setThirdName(UsedPart(record.thirdName, kPlgTextLength));
  event.setComment(UsedPart(record.comment, kPlgCommentLength));
  auto list = event.initItems(static_cast<unsigned>(items));
  for (std::size_t i = 0; i < items; ++i) {
    const KACPlgEventItemRecord& item = record.items[i];
    auto written = list[static_cast<unsigned>(i)];
    written.setName(UsedPart(item.name, kPlgTextLength));
    written.setValue(item.value);
    written.setType(item.type);
    written.setText(UsedPart(item.text, kPlgTextLength));
  }
}

KACPlgEventRecord* EventRecords(capnp::List<::Event>::Reader events) {
  // The size is summed over all events before anything is allocated, so an oversized reply costs
  // no memory for records.
  if (events.size() == 0 || HeldBytes(events) > kMaxReplyBytes) return nullptr;
  auto* records =
      static_cast<KACPlgEventRecord*>(CoTaskMemAlloc(events.size() * sizeof(KACPlgEventRecord)));
  for (unsigned i = 0; records != nullptr && i < events.size(); ++i) {
    const auto event = events[i];
    KACPlgEventRecord& record = records[i];
    record.type = event.getType();
    record.time = event.getTime();
    Fill(record.firstName, kPlgTextLength, event.getFirstName());
    Fill(record.secondName, kPlgTextLength, event.getSecondName());
    Fill(record.thirdName, kPlgTextLength, event.getThirdName());
    record.itemCount = event.getItemCount();
    // A separate allocation per event, which whoever frees the events must free as well.
    record.items = ItemRecords(event.getItems());
    Fill(record.comment, kPlgCommentLength, event.getComment());
  }
  return records;
}

}  // namespace surrogate
