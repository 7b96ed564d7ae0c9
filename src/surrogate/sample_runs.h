// How samples travel to a host that cannot reach the shared region: per channel, as runs at a
// regular step (a channel, its first time, the step and the values), 8 or 9 bytes a sample
// instead of a 24-byte record. Any times the plug-in gives go through unchanged: a sample off
// its channel's step by up to 127 us (a period of no whole number of microseconds) is its
// run's with that jitter, one further off starts a new run. The host's records come back grouped by
// channel, in each channel the plug-in's order, which is all that the host keeps of the order.
#pragma once

#include <cstddef>
#include <span>

#include "com/plugin_interfaces.h"
#include "surrogate/generator.capnp.h"

namespace surrogate {

// The records as runs into the reply.
void WriteRuns(std::span<const KACPlgDataRecord> records,
               ::Generator::GetDataResults::Builder results);

// The first count samples of the runs as records in one block of the host's allocator; null for
// none, or when the runs hold fewer (the host's checks then refuse the reply as too small for
// its count, as the plug-in's block was).
KACPlgDataRecord* RecordsOfRuns(capnp::List<::SampleRun>::Reader runs, std::size_t count);

}  // namespace surrogate
