// The samples of one recording as a device with a buffer hands them over: at each poll those
// at least the tail old; after the stop the rest before the stop, in kTailPolls steps, so that
// the host sees the last data arrive over a few polls.
//
// Sample k of a channel lies at floor(k * 1e6 / rate) microseconds. The dropout's samples are
// never delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "plugins/synthetic_signals/signal_settings.h"

namespace lum_samples {

struct Sample {
  std::int32_t channel;
  std::int64_t time;
  double value;
};

class SampleStream {
 public:
  static constexpr int kTailPolls = 3;

  SampleStream() = default;  // no channels
  explicit SampleStream(std::shared_ptr<const SignalSettings> settings);

  // From now on the stream hands over what lies before stopTime, whatever the clock says.
  void Stop(std::int64_t stopTime);

  // The samples of a poll at recording time now, at most maxCount (the rest comes with the
  // next poll), channel after channel.
  std::vector<Sample> Take(std::int64_t now, std::size_t maxCount);

  // Stopped, through the tail, and every sample before the stop handed over.
  bool Complete() const;

 private:
  // The device has handed over everything up to this time after this poll.
  std::int64_t ReleasedAfterPoll(std::int64_t now);
  void TakeChannel(std::size_t channel, std::size_t maxCount, std::vector<Sample>* out);
  bool InDropout(const ChannelSettings& channel, std::int64_t time) const;

  std::shared_ptr<const SignalSettings> settings_;
  std::vector<std::int64_t> next_;  // per channel: the index of its next sample
  std::int64_t released_ = -1;
  std::optional<std::int64_t> stop_;
  std::int64_t releasedAtStop_ = 0;
  int tailPollsDone_ = 0;
};

// Where sample index of a channel at rate lies, and the first index at or after a time.
std::int64_t SampleTime(std::int64_t index, double rate);
std::int64_t FirstIndexAtOrAfter(std::int64_t time, double rate);

}  // namespace lum_samples
