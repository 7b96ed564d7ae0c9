// How events travel between a surrogate and its host: only the used part of their texts and
// items. The host makes the contract's records again from them, so that its checks see what
// the plug-in's own blocks held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "com/plugin_interfaces.h"
#include "surrogate/generator.capnp.h"

namespace surrogate {

// What the host holds of an event with that many items, as the contract's records.
std::uint64_t HeldEventBytes(std::size_t items);

// One of the plug-in's events, with the first items of its block (those that fit it).
void WriteEvent(const KACPlgEventRecord& record, std::size_t items, ::Event::Builder event);

// The delivered events as the host's records, in one block of its allocator, each event's items
// in a block of their own; null for none, or for more than a reply may make the host hold.
KACPlgEventRecord* EventRecords(capnp::List<::Event>::Reader events);

}  // namespace surrogate
