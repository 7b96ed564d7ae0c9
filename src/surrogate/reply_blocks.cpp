#include "surrogate/reply_blocks.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/com_api.h"

namespace surrogate {

capnp::ReaderOptions WireOptions() {
  capnp::ReaderOptions options;
  // A reply on the wire is at most a few per cent larger than the records it makes: an event
  // whose texts fill their fields takes 5688 bytes for its record's 5664.
  options.traversalLimitInWords = (kMaxReplyBytes + kMaxReplyBytes / 16) / sizeof(capnp::word);
  return options;
}

std::size_t ReadableRecords(std::int32_t count, const void* block, std::size_t recordSize) {
  if (count <= 0 || block == nullptr) return 0;
  // The division drops a partial record: a 100-byte block of 24-byte records holds 4, so a count
  // of 6 gives 4.
  return std::min(static_cast<std::size_t>(count), CoTaskMemSize(block) / recordSize);
}

void* BlockOf(capnp::Data::Reader bytes) {
  if (bytes.size() == 0) return nullptr;
  void* block = CoTaskMemAlloc(bytes.size());
  if (block != nullptr) std::memcpy(block, bytes.begin(), bytes.size());
  return block;
}

void FreeDistinct(const std::vector<void*>& blocks) {
  std::unordered_set<void*> freed;
  for (void* block : blocks) {
    if (block != nullptr && freed.insert(block).second) CoTaskMemFree(block);
  }
}

}  // namespace surrogate
