// Runs the host's calls into one plug-in on a thread of its own, each within a time limit, so
// that a plug-in that never returns cannot hold the recording: the call is given up, the
// thread is abandoned (never joined) and every later call fails at once. The plug-in sees all
// of the host's calls on that one thread, as it would on the host's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumplg {

class PluginCaller {
 public:
  using Clock = std::chrono::steady_clock;

  // giveUp is asked about twice a second while a call runs; true ends the wait for it.
  PluginCaller(Clock::duration limit, std::function<bool()> giveUp);
  // Joins the thread unless it was abandoned.
  ~PluginCaller();
  PluginCaller(const PluginCaller&) = delete;
  PluginCaller& operator=(const PluginCaller&) = delete;

  // The call's result, or nothing when it did not return in time (or the caller was abandoned
  // before); what the call throws is thrown here. A call must capture by value what it uses,
  // or what outlives an abandoned thread.
  template <typename Result>
  std::optional<Result> Call(std::function<Result()> call) {
    auto slot = std::make_shared<Slot<Result>>();
    const bool done = Run([call = std::move(call), slot] {
      try {
        Result result = call();
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
      } catch (...) {
        std::lock_guard lock(slot->mutex);
        slot->error = std::current_exception();
      }
    });
    if (!done) return std::nullopt;
    std::lock_guard lock(slot->mutex);
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(slot->result);
  }

  bool IsAbandoned() const { return m_abandoned; }
  Clock::duration Limit() const { return m_limit; }
  // For the calls made after it; by the thread that makes the calls.
  void SetLimit(Clock::duration limit) { m_limit = limit; }

 private:
  template <typename Result>
  struct Slot {
    std::mutex mutex;
    std::optional<Result> result;
    std::exception_ptr error;
  };
  struct Queue;

  // Runs task on the thread; false when it did not end within the limit.
  bool Run(std::function<void()> task);

  Clock::duration m_limit;
  const std::function<bool()> m_giveUp;
  std::shared_ptr<Queue> m_queue;  // shared with the thread, which may outlive this object
  bool m_abandoned = false;
};

}  // namespace lumplg
