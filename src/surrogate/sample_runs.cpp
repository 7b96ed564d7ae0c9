#include "surrogate/sample_runs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/com_api.h"

namespace surrogate {

namespace {

struct Run {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t step = 0;
  std::size_t count = 0;
  std::size_t jitterFrom = 0;  // of the channel's jitter, this run's first
  bool jitters = false;

  // The jitter of a sample at time after the run's last, when it continues the run.
  std::optional<std::int8_t> JitterOf(std::int64_t time) const {
    std::int64_t next = 0;
    std::int64_t off = 0;
    if (count == 1)
      return __builtin_sub_overflow(time, first, &next) ? std::nullopt
                                                        : std::optional<std::int8_t>(0);
    if (__builtin_add_overflow(last, step, &next) || __builtin_sub_overflow(time, next, &off) ||
        off < INT8_MIN || off > INT8_MAX) {
      return std::nullopt;
    }
    return static_cast<std::int8_t>(off);
  }
  void Add(std::int64_t time, std::int8_t jitter) {
    if (count == 1) step = time - first;
    jitters = jitters || jitter != 0;
    last = time;
    ++count;
  }
};

// A channel's runs, and while the values are written, where its next one goes.
struct Channel {
  std::int32_t id = 0;
  std::vector<Run> runs;
  std::vector<std::int8_t> jitter;  // of each sample, run after run
  std::size_t firstRun = 0;         // of the reply's runs, its first
  std::size_t writing = 0;          // of its runs, the one being written
  kj::byte* next = nullptr;
  kj::byte* end = nullptr;
};

// The channel of each record: a plug-in mostly lists its channels in the same order again and
// again, so the one after the last is tried before the map.
class Channels {
 public:
  Channel& Of(std::int32_t id) {
    if (!m_channels.empty()) {
      const std::size_t guess = m_last + 1 < m_channels.size() ? m_last + 1 : 0;
      if (m_channels[guess].id == id) return m_channels[m_last = guess];
    }
    const auto [it, added] = m_index.try_emplace(id, m_channels.size());
    if (added) m_channels.emplace_back().id = id;
    return m_channels[m_last = it->second];
  }
  std::vector<Channel>& All() { return m_channels; }

 private:
  std::vector<Channel> m_channels;  // in the order of their first samples
  std::unordered_map<std::int32_t, std::size_t> m_index;
  std::size_t m_last = 0;
};

void Begin(Channel& channel, const std::vector<kj::byte*>& values) {
  channel.next = values[channel.firstRun + channel.writing];
  channel.end = channel.next + channel.runs[channel.writing].count * sizeof(double);
}

}  // namespace

void WriteRuns(std::span<const KACPlgDataRecord> records,
               ::Generator::GetDataResults::Builder results) {
  Channels channels;
  std::size_t runCount = 0;
  for (const KACPlgDataRecord& record : records) {
    Channel& channel = channels.Of(record.channelId);
    const std::optional<std::int8_t> jitter =
        channel.runs.empty() ? std::nullopt : channel.runs.back().JitterOf(record.time);
    if (jitter) {
      channel.runs.back().Add(record.time, *jitter);
    } else {
      channel.runs.push_back({record.time, record.time, 0, 1, channel.jitter.size(), false});
      ++runCount;
    }
    channel.jitter.push_back(jitter.value_or(0));
  }
  auto runs = results.initRuns(static_cast<unsigned>(runCount));
  std::vector<kj::byte*> values;
  values.reserve(runCount);
  for (Channel& channel : channels.All()) {
    channel.firstRun = values.size();
    for (const Run& run : channel.runs) {
      auto out = runs[static_cast<unsigned>(values.size())];
      out.setChannel(channel.id);
      out.setFirst(run.first);
      out.setStep(run.step);
      if (run.jitters) {
        out.setJitter(capnp::Data::Reader(
            reinterpret_cast<const kj::byte*>(channel.jitter.data() + run.jitterFrom), run.count));
      }
      values.push_back(out.initValues(static_cast<unsigned>(run.count * sizeof(double))).begin());
    }
    Begin(channel, values);
  }
  // The values into their runs, each record's channel found again.
  for (const KACPlgDataRecord& record : records) {
    Channel& channel = channels.Of(record.channelId);
    if (channel.next == channel.end) {
      ++channel.writing;
      Begin(channel, values);
    }
    std::memcpy(channel.next, &record.value, sizeof(double));
    channel.next += sizeof(double);
  }
}

KACPlgDataRecord* RecordsOfRuns(capnp::List<::SampleRun>::Reader runs, std::size_t count) {
  if (count == 0) return nullptr;
  auto* records = static_cast<KACPlgDataRecord*>(CoTaskMemAlloc(count * sizeof(KACPlgDataRecord)));
  if (records == nullptr) return nullptr;
  std::size_t filled = 0;
  for (const auto run : runs) {
    if (filled == count) break;
    const std::int32_t channel = run.getChannel();
    const auto step = static_cast<std::uint64_t>(run.getStep());
    // Wrapping: a surrogate's times are checked by the host, not trusted to stay in range.
    auto time = static_cast<std::uint64_t>(run.getFirst());
    // Read once: each read of a message's data counts against its traversal limit.
    const capnp::Data::Reader values = run.getValues();
    const capnp::Data::Reader jitter = run.getJitter();
    const std::size_t taken = std::min(values.size() / sizeof(double), count - filled);
    for (std::size_t i = 0; i < taken; ++i) {
      if (i > 0) time += step;
      if (i < jitter.size())
        time += static_cast<std::uint64_t>(static_cast<std::int8_t>(jitter[i]));
      KACPlgDataRecord& record = records[filled + i];
      record.channelId = channel;
      record.time = static_cast<std::int64_t>(time);
      std::memcpy(&record.value, values.begin() + i * sizeof(double), sizeof(double));
    }
    filled += taken;
  }
  if (filled == count) return records;
  CoTaskMemFree(records);
  return nullptr;
}

}  // namespace surrogate
