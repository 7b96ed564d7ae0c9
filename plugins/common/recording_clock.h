// Recording time of a sample plug-in: microseconds since the recording's start, measured with
// a steady clock from the Start call. It runs time_scale times faster than the wall clock, so
// that a test plays a recording of seconds in a fraction of that.
#pragma once

#include <chrono>
#include <cstdint>

#include "host/comutils/datetime.h"

namespace lum_samples {

class RecordingClock {
 public:
  void Start(const tagKCIdtDateTime& start, double timeScale);

  // The recording time now; 0 before Start.
  std::int64_t Now() const;

  // The recording time of the host's stop: the time between the start's and the stop's
  // date-times, scaled. A stop that lies before the start gives the time measured so far.
  std::int64_t StopTime(const tagKCIdtDateTime& stop) const;

 private:
  std::int64_t Scaled(double wallMicroseconds) const;

  bool started_ = false;
  std::chrono::steady_clock::time_point startedAt_{};
  std::int64_t startSince1970_ = 0;
  double timeScale_ = 1.0;
};

}  // namespace lum_samples
