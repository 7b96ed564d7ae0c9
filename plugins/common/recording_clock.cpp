#include "plugins/common/recording_clock.h"

#include <algorithm>

namespace lum_samples {
namespace {

// About 290 years; keeps every later sum of recording times inside 64 bits.
constexpr double kLongestRecording = 9.2e15;

}  // namespace

void RecordingClock::Start(const tagKCIdtDateTime& start, double timeScale) {
  started_ = true;
  startedAt_ = std::chrono::steady_clock::now();
  startSince1970_ = start.microsecondsSince1970;
  timeScale_ = timeScale;
}

std::int64_t RecordingClock::Now() const {
  if (!started_) return 0;
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - startedAt_;
  return Scaled(elapsed.count());
}

std::int64_t RecordingClock::StopTime(const tagKCIdtDateTime& stop) const {
  // In double, so that the difference of two arbitrary host values cannot overflow.
  const double wall =
      static_cast<double>(stop.microsecondsSince1970) - static_cast<double>(startSince1970_);
  return wall >= 0 ? Scaled(wall) : Now();
}

std::int64_t RecordingClock::Scaled(double wallMicroseconds) const {
  return static_cast<std::int64_t>(
      std::clamp(wallMicroseconds * timeScale_, 0.0, kLongestRecording));
}

}  // namespace lum_samples
