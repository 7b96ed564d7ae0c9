// Runs the host's calls into one plug-in on a thread of its own, each within a time limit, so
// that a plug-in that never returns cannot hold the recording: the call is given up, the
// thread is abandoned (never joined), the calls queued behind it never run, and every later
// call fails at once. The plug-in sees all of the host's calls on that one thread, in the order
// they were posted, as it would on the host's own thread. Calls are posted without waiting, so
// that the host drives every plug-in at the same instants whichever of them hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "session/export.h"

namespace lumplg {

class SESSION_EXPORT PluginCaller {
 public:
  using Clock = std::chrono::steady_clock;

  // A posted call; Wait gives its result.
  template <typename Result>
  struct Ticket {
    struct Slot {
      std::mutex mutex;
      std::optional<Result> result;
      std::exception_ptr error;
    };
    std::uint64_t number = 0;  // 0: never queued, for a caller abandoned before
    std::shared_ptr<Slot> slot;
  };

  // giveUp is asked about twice a second while a call runs; true ends the wait for it.
  PluginCaller(Clock::duration limit, std::function<bool()> giveUp);
  // Joins the thread unless it was abandoned.
  ~PluginCaller();
  PluginCaller(const PluginCaller&) = delete;
  PluginCaller& operator=(const PluginCaller&) = delete;

  // Queues call behind the calls posted before; name tells it when it is given up. A call must
  // capture by value what it uses, or what outlives an abandoned thread.
  template <typename Result>
  Ticket<Result> Post(std::string name, std::function<Result()> call) {
    Ticket<Result> ticket{0, std::make_shared<typename Ticket<Result>::Slot>()};
    ticket.number = Enqueue(std::move(name), [call = std::move(call), slot = ticket.slot] {
      try {
        Result result = call();
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
      } catch (...) {
        std::lock_guard lock(slot->mutex);
        slot->error = std::current_exception();
      }
    });
    return ticket;
  }

  // The call's result once it has ended, or nothing when it, or a call before it, did not end
  // within the limit (the caller is then abandoned); what the call threw is thrown here.
  template <typename Result>
  std::optional<Result> Wait(const Ticket<Result>& ticket) {
    if (!WaitFor(ticket.number)) return std::nullopt;
    std::lock_guard lock(ticket.slot->mutex);
    if (ticket.slot->error) std::rethrow_exception(ticket.slot->error);
    return std::move(ticket.slot->result);
  }

  template <typename Result>
  std::optional<Result> Call(std::string name, std::function<Result()> call) {
    return Wait(Post<Result>(std::move(name), std::move(call)));
  }

  // Whether the call has ended; false also once the caller is abandoned.
  template <typename Result>
  bool HasEnded(const Ticket<Result>& ticket) const {
    return Ended(ticket.number);
  }

  // Without waiting: abandons the thread when the call it runs is past its limit, or giveUp
  // says so; true once the caller is abandoned.
  bool Check();
  bool IsAbandoned() const;
  // The call that was given up; empty while the caller is not abandoned.
  std::string AbandonedIn() const;
  Clock::duration Limit() const { return m_limit; }

 private:
  struct Queue;

  // The call's number; 0 when the caller is abandoned.
  std::uint64_t Enqueue(std::string name, std::function<void()> task);
  // False when the call numbered so was given up, or never queued.
  bool WaitFor(std::uint64_t number);
  bool Ended(std::uint64_t number) const;
  // [lock held] Abandons the thread when the running call is past its limit, or giveUp is set.
  bool AbandonWhenLate(bool giveUp);

  const Clock::duration m_limit;
  const std::function<bool()> m_giveUp;
  std::shared_ptr<Queue> m_queue;  // shared with the thread, which may outlive this object
};

}  // namespace lumplg
