/*
 * Turns the settings' channels into timed samples, poll by poll. Take moves the release limit
 * released_ on, then lets the channels emit from their own next_ index until they reach that
 * limit, the stop or maxCount. After Stop the limit advances by the number of polls and no longer
 * by the clock. Complete checks the same indices against the stop.
 */
#include "plugins/synthetic_signals/sample_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "plugins/synthetic_signals/waveforms.h"

namespace lum_samples {

// At 256 Hz sample 1 lies at 3906.25, so its time is 3906.
std::int64_t SampleTime(std::int64_t index, double rate) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(index) * 1e6 / rate));
}

std::int64_t FirstIndexAtOrAfter(std::int64_t time, double rate) {
  auto index = static_cast<std::int64_t>(std::ceil(static_cast<double>(time) * rate / 1e6));
  // The estimate may be one off either way through rounding.
  while (index > 0 && SampleTime(index - 1, rate) >= time) --index;
  while (SampleTime(index, rate) < time) ++index;
  return index;
}

SampleStream::SampleStream(std::shared_ptr<const SignalSettings> settings)
    : settings_(std::move(settings)), next_(settings_->channels.size(), 0) {}

void SampleStream::Stop(std::int64_t stopTime) {
  stop_ = stopTime;
  // Clamped because released_ is -1 before the first poll and may already lie past stopTime.
  releasedAtStop_ = std::min(std::max<std::int64_t>(released_, 0), stopTime);
}

std::vector<Sample> SampleStream::Take(std::int64_t now, std::size_t maxCount) {
  // The maximum keeps the limit from moving back.
  released_ = std::max(released_, ReleasedAfterPoll(now));
  std::vector<Sample> taken;
  for (std::size_t channel = 0; channel < next_.size(); ++channel) {
    TakeChannel(channel, maxCount, &taken);
  }
  return taken;
}

bool SampleStream::Complete() const {
  // A poll cut short by maxCount can end the tail with samples still waiting, hence the check per
  // channel below.
  if (!stop_ || tailPollsDone_ < kTailPolls) return false;
  for (std::size_t channel = 0; channel < next_.size(); ++channel) {
    if (SampleTime(next_[channel], settings_->channels[channel].rate) < *stop_) return false;
  }
  return true;
}

std::int64_t SampleStream::ReleasedAfterPoll(std::int64_t now) {
  if (!stop_) return settings_ ? now - settings_->tail : -1;
  tailPollsDone_ = std::min(tailPollsDone_ + 1, kTailPolls);
  // Multiplying first makes the last step land exactly on the stop: from 400000 to 1000000 the
  // polls release 600000, 800000, 1000000.
  return releasedAtStop_ + (*stop_ - releasedAtStop_) * tailPollsDone_ / kTailPolls;
}

void SampleStream::TakeChannel(std::size_t channel, std::size_t maxCount,
                               std::vector<Sample>* out) {
  const ChannelSettings& settings = settings_->channels[channel];
  const std::int64_t end = stop_.value_or(std::numeric_limits<std::int64_t>::max());
  std::int64_t& index = next_[channel];
  while (out->size() < maxCount) {
    const std::int64_t time = SampleTime(index, settings.rate);
    if (time > released_ || time >= end) return;
    if (InDropout(settings, time)) {
      // Here time < to, so the index always grows and the loop cannot stall.
      index = FirstIndexAtOrAfter(settings_->dropout->to, settings.rate);
      continue;
    }
    out->push_back({settings.id, time, SignalValue(settings.kind, time)});
    ++index;
  }
}

bool SampleStream::InDropout(const ChannelSettings& channel, std::int64_t time) const {
  const auto& dropout = settings_->dropout;
  return dropout && dropout->channel == channel.id && time >= dropout->from && time < dropout->to;
}

}  // namespace lum_samples
