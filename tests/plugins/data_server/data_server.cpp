// The configurable test data generator: describes the behaviour's channels and, during a
// recording, delivers at each poll the samples that the wall time since Start has made.
// Sample k of a channel lies at k * 1e6 / rate microseconds and has the value k.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "plugins/common/class_factory.h"
#include "plugins/common/generator.h"
#include "plugins/common/records.h"
#include "plugins/common/server.h"
#include "plugins/common/text.h"

namespace test_server {
namespace {

// Channels faster than this, or with a rate that is no positive number, get no samples, so a
// test of a bad rate cannot make a poll endless.
constexpr double kFastestRate = 1e6;

void FillChannel(KACPlgChannelRecord& record, const ChannelSetup& channel) {
  record.channelId = channel.id;
  record.sampleRate = channel.rate;
  CopyText(record.firstText, channel.firstText);
  CopyText(record.secondText, channel.secondText);
  CopyText(record.thirdText, channel.thirdText);
}

void BreakChannel(KACPlgChannelRecord& record, ReplyKind kind) {
  FillChannel(record, {1, 100.0, u"Inconsistent", u"", u""});
  if (kind == ReplyKind::kUnterminatedText) FillUnterminated(record.firstText);
}

void BreakSample(KACPlgDataRecord& record, ReplyKind) { record.channelId = 1; }

bool InGap(const Behaviour& b, std::int32_t channel, std::int64_t timeUs) {
  return std::any_of(b.gaps.begin(), b.gaps.end(), [&](const Gap& gap) {
    return gap.channel == channel && gap.fromUs <= timeUs && timeUs < gap.toUs;
  });
}

// How much faster than its rate the channel's samples come.
double PaceOf(const Behaviour& b, std::int32_t channel) {
  double factor = 1;
  for (const Pace& pace : b.paces) {
    if (pace.channel == channel) factor = pace.factor;
  }
  return factor;
}

// The time the channel's clock gives for a sample of timeUs.
std::int64_t DeliveredTime(const Behaviour& b, std::int32_t channel, std::int64_t timeUs) {
  std::int64_t delivered = timeUs;
  for (const Jump& jump : b.jumps) {
    if (jump.channel != channel || timeUs < jump.atUs) continue;
    if (__builtin_add_overflow(delivered, jump.byUs, &delivered)) {
      delivered = jump.byUs < 0 ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
    }
  }
  return delivered;
}

template <typename Record>
HRESULT WriteRecords(const std::vector<Record>& records, LONG* count, Record** array) {
  if (records.empty()) return S_OK;
  Record* block = AllocateRecords<Record>(records.size());
  if (block == nullptr) return E_OUTOFMEMORY;
  std::copy(records.begin(), records.end(), block);
  *count = static_cast<LONG>(records.size());
  *array = block;
  return S_OK;
}

class DataGenerator final : public Generator<IExternalDataGenerator> {
 public:
  explicit DataGenerator(std::uint8_t index) : Generator(index, IID_IExternalDataGenerator) {}

  HRESULT GetChannels(LONG* count, KACPlgChannelRecord** channels) override {
    return Run({"GetChannels"}, "GetChannels", [this, count, channels](const Behaviour& b) {
      return Channels(b, count, channels);
    });
  }

  HRESULT GetData(LONG* count, KACPlgDataRecord** data, boolean* complete) override {
    return Run(
        {"GetData"}, "GetData",
        [this, count, data, complete](const Behaviour& b) {
          return Poll(b, count, data, complete);
        },
        [count, data](const Behaviour& b) {
          if (b.leaveArrayOnFailure) LeaveArrayBehind(count, data);
        });
  }

 private:
  void Restart() override {
    nextSample_.clear();
    delivered_ = 0;
  }

  // Channels have the only texts of this server.
  std::string_view DefaultReplyMethod(ReplyKind kind) const override {
    return kind == ReplyKind::kUnterminatedText ? "GetChannels" : "GetData";
  }

  // [lock]
  HRESULT Channels(const Behaviour& b, LONG* count, KACPlgChannelRecord** channels) {
    if (count == nullptr || channels == nullptr) return E_POINTER;
    *count = 0;
    *channels = nullptr;
    if (const auto kind = TakeReply("GetChannels", b)) {
      return InconsistentReply(*kind, count, channels, BreakChannel);
    }
    std::vector<KACPlgChannelRecord> records(b.channels.size());
    for (std::size_t i = 0; i < records.size(); ++i) FillChannel(records[i], b.channels[i]);
    return WriteRecords(records, count, channels);
  }

  // [lock]
  HRESULT Poll(const Behaviour& b, LONG* count, KACPlgDataRecord** data, boolean* complete) {
    if (count == nullptr || data == nullptr || complete == nullptr) return E_POINTER;
    *count = 0;
    *data = nullptr;
    *complete = 0;
    if (!Started() && !Stopped()) return S_OK;
    if (Completed()) {
      *complete = 1;
      return S_OK;
    }
    if (const auto kind = TakeReply("GetData", b)) {
      return InconsistentReply(*kind, count, data, BreakSample);
    }
    const std::int64_t nowUs = ElapsedUs();
    const std::int64_t endUs = StopUs() + b.tailUs;
    std::vector<KACPlgDataRecord> samples = Samples(b, Stopped() ? std::min(nowUs, endUs) : nowUs);
    if (!samples.empty()) {
      samples.insert(samples.end(),
                     static_cast<std::size_t>(std::max<std::int64_t>(0, b.repeatLastSample)),
                     samples.back());
    }
    if (const HRESULT hr = WriteRecords(samples, count, data); FAILED(hr)) return hr;
    delivered_ += static_cast<std::int64_t>(samples.size());
    ServerState::Get().AddDelivered(Index(), static_cast<std::int64_t>(samples.size()));
    *complete = PollCompletes(b, Stopped() && nowUs >= endUs) ? 1 : 0;
    return S_OK;
  }

  // [lock] The samples not yet delivered up to untilUs, channel after channel, no more than
  // max_samples in all.
  std::vector<KACPlgDataRecord> Samples(const Behaviour& b, std::int64_t untilUs) {
    std::vector<KACPlgDataRecord> samples;
    const auto room = [&] {
      return b.maxSamples < 0 ||
             delivered_ + static_cast<std::int64_t>(samples.size()) < b.maxSamples;
    };
    nextSample_.resize(b.channels.size());
    for (std::size_t c = 0; c < b.channels.size(); ++c) {
      const ChannelSetup& channel = b.channels[c];
      if (!(channel.rate > 0 && channel.rate <= kFastestRate)) continue;
      const double pace = PaceOf(b, channel.id);
      for (std::int64_t& k = nextSample_[c]; room(); ++k) {
        const std::int64_t timeUs = std::llround(static_cast<double>(k) * 1e6 / channel.rate);
        if (static_cast<double>(timeUs) / pace > static_cast<double>(untilUs)) break;
        if (!InGap(b, channel.id, timeUs)) {
          samples.push_back(
              {channel.id, DeliveredTime(b, channel.id, timeUs), static_cast<double>(k)});
        }
      }
    }
    return samples;
  }

  std::vector<std::int64_t> nextSample_;  // (lock) by index of the behaviour's channels
  std::int64_t delivered_ = 0;            // (lock) in this recording
};

}  // namespace

const TestServerKind kServerKind = TestServerKind::kData;

IClassFactory* NewClassFactory(std::uint8_t index) {
  return new (std::nothrow) ClassFactory<DataGenerator>(index);
}

}  // namespace test_server
