// What both ends of a surrogate's connection share: the bounds of the messages, and how a
// plug-in's reply blocks are read (in the surrogate) and made again (in the host).
#pragma once

#include <capnp/common.h>
#include <capnp/message.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/surrogate_api.h"

namespace surrogate {

// The most that one reply may make the host hold, as the blocks of its records: 128 MiB, over
// 1.5 fetches of a dense probe (83 MB). A larger reply reaches the host as its count alone,
// which the host's checks refuse as they refuse a count past the block; bulk samples go
// through the shared region, which is as large.
constexpr std::uint64_t kMaxReplyBytes = kCoSurrogateRegionBytes;

// Messages of at most a reply of kMaxReplyBytes with its framing: a larger one breaks the
// connection before the host holds it.
capnp::ReaderOptions WireOptions();

// The records of size recordSize that the plug-in's block holds and its count names: never
// more than the block's task-allocator size, nothing for a count <= 0, a null or foreign block.
std::size_t ReadableRecords(std::int32_t count, const void* block, std::size_t recordSize);

// A task-allocator block holding bytes, for the host to own; null for no bytes (or no memory,
// which the host's checks then refuse as a block too small for its count).
void* BlockOf(capnp::Data::Reader bytes);

// Frees the blocks of one reply as the host does: each distinct block once.
void FreeDistinct(const std::vector<void*>& blocks);

}  // namespace surrogate
