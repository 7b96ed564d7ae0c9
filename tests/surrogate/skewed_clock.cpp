// Preloaded into a surrogate under test (LD_PRELOAD), gives it the wall clock of another
// machine: LUM_TEST_CLOCK_OFFSET_US microseconds ahead of this one's (behind when negative),
// gaining LUM_TEST_CLOCK_DRIFT_PPM parts per million from the instant
// LUM_TEST_CLOCK_DRIFT_FROM_US on (microseconds since 1970 on this machine's clock), so that
// every surrogate of a test reads the same clock. Monotonic clocks stay as they are, as another
// machine's would be its own.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace {

template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

double Setting(const char* variable) {
  const char* value = std::getenv(variable);
  return value == nullptr ? 0 : std::strtod(value, nullptr);
}

// The skewed reading of a true one, in nanoseconds.
std::int64_t Skewed(std::int64_t nanoseconds) {
  static const double offsetNs = Setting("LUM_TEST_CLOCK_OFFSET_US") * 1000;
  static const double ppm = Setting("LUM_TEST_CLOCK_DRIFT_PPM");
  static const double fromNs = Setting("LUM_TEST_CLOCK_DRIFT_FROM_US") * 1000;
  return nanoseconds + static_cast<std::int64_t>(
                           offsetNs + (static_cast<double>(nanoseconds) - fromNs) * ppm / 1e6);
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) {
  static auto* next = Next<int(clockid_t, timespec*)>("clock_gettime");
  const int result = next(clock, time);
  if (result != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return result;
  const std::int64_t skewed = Skewed(time->tv_sec * std::int64_t{1000000000} + time->tv_nsec);
  time->tv_sec = static_cast<time_t>(skewed / 1000000000);
  time->tv_nsec = static_cast<long>(skewed % 1000000000);
  return 0;
}

extern "C" int gettimeofday(timeval* time, void* zone) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    static auto* next = Next<int(timeval*, void*)>("gettimeofday");
    return next(time, zone);
  }
  time->tv_sec = now.tv_sec;
  time->tv_usec = now.tv_nsec / 1000;
  return 0;
}

extern "C" time_t time(time_t* seconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (seconds != nullptr) *seconds = now.tv_sec;
  return now.tv_sec;
}
