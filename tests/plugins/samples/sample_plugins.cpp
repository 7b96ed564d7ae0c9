/*
 * Turns the plug-ins' replies, arrays in COM task memory, into vectors of plain values, and
 * registers the sample servers around each test. Events, samples and channels share one path:
 * Fetch makes the call, checks the block, converts the records and frees the memory. Texts and
 * items are copied on the way, so a Poll stays valid after its blocks are gone.
 */
#include "plugins/samples/sample_plugins.h"

#include <span>

namespace lum_test {
namespace {

// The block must hold count records; a smaller one would be read past its end.
template <typename Record>
void ExpectBlockHolds(const Record* records, LONG count) {
  // Must come before the cast below, which would turn a count of -1 into a huge size.
  if (count <= 0) return;
  EXPECT_GE(CoTaskMemSize(records), static_cast<std::size_t>(count) * sizeof(Record));
}

Item ToItem(const KACPlgEventItemRecord& record) {
  return {Text(record.name), record.value, record.type, Text(record.text)};
}

Event ToEvent(const KACPlgEventRecord& record) {
  Event event{record.type,
              record.time,
              Text(record.firstName),
              Text(record.secondName),
              Text(record.thirdName),
              Text(record.comment),
              {}};
  ExpectBlockHolds(record.items, record.itemCount);
  if (record.itemCount > 0 && record.items != nullptr) {
    for (const auto& item : std::span(record.items, static_cast<std::size_t>(record.itemCount))) {
      event.items.push_back(ToItem(item));
    }
  }
  return event;
}

template <typename Record, typename Plain, typename Call, typename Convert>
Poll<Plain> Fetch(Call call, Convert convert) {
  Poll<Plain> poll;
  LONG count = 0;
  Record* records = nullptr;
  boolean complete = 0;
  poll.result = call(&count, &records, &complete);
  // After a failure the out values are neither read nor freed; the caller gets the code, no
  // records and complete as false.
  if (FAILED(poll.result)) return poll;
  ExpectBlockHolds(records, count);
  for (LONG i = 0; i < count && records != nullptr; ++i) {
    poll.records.push_back(convert(records[i]));
  }
  // Event records own a second block, their items. These go first, because their pointers lie in
  // the array freed next. The other record types take no part in this loop, so it is compiled for
  // events alone.
  if constexpr (std::is_same_v<Record, KACPlgEventRecord>) {
    for (LONG i = 0; i < count && records != nullptr; ++i) CoTaskMemFree(records[i].items);
  }
  CoTaskMemFree(records);
  poll.complete = complete != 0;
  return poll;
}

}  // namespace

Poll<Event> PollEvents(IExternalEventGenerator* plugin) {
  return Fetch<KACPlgEventRecord, Event>(
      [&](auto* count, auto* records, auto* complete) {
        return plugin->GetEvents(count, records, complete);
      },
      ToEvent);
}

Poll<Sample> PollData(IExternalDataGenerator* plugin) {
  return Fetch<KACPlgDataRecord, Sample>(
      [&](auto* count, auto* records, auto* complete) {
        return plugin->GetData(count, records, complete);
      },
      [](const KACPlgDataRecord& record) {
        return Sample{record.channelId, record.time, record.value};
      });
}

// GetChannels reports no completion, so complete stays false in this result.
Poll<Channel> ReadChannels(IExternalDataGenerator* plugin) {
  return Fetch<KACPlgChannelRecord, Channel>(
      [&](auto* count, auto* records, boolean*) { return plugin->GetChannels(count, records); },
      [](const KACPlgChannelRecord& record) {
        return Channel{record.channelId, record.sampleRate, Text(record.firstText),
                       Text(record.secondText), Text(record.thirdText)};
      });
}

void SamplePluginTest::SetUp() {
  ASSERT_EQ(com_.Result(), S_OK);
  for (const char* server : {kScriptedEventsServer, kSyntheticSignalsServer}) {
    ASSERT_EQ(CoRegisterServer(server), S_OK) << server;
  }
}

void SamplePluginTest::TearDown() {
  for (const char* server : {kScriptedEventsServer, kSyntheticSignalsServer}) {
    // The result is ignored: a test may have unregistered the server already, and gtest calls
    // TearDown even after SetUp failed.
    CoUnregisterServer(server);
  }
}

std::u16string SamplePluginTest::Folder() const { return data_.Path().u16string(); }

LONG SamplePluginTest::Status(IExternalGenerator* plugin) const {
  LONG status = -1;
  EXPECT_EQ(plugin->GetStatus(&status), S_OK);
  return status;
}

}  // namespace lum_test
