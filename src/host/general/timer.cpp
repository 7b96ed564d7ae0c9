#include "host/general/timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The interval until SetInterval is called.
constexpr std::chrono::milliseconds kDefaultInterval(1000);

// The first deadline after previous that still lies ahead; ticks that were missed while a
// Notify ran long are skipped rather than made up in a burst.
Clock::time_point NextDeadline(Clock::time_point previous, Clock::duration interval,
                               Clock::time_point now) {
  Clock::time_point next = previous + interval;
  if (next <= now) next += interval * ((now - next) / interval + 1);
  return next;
}

}  // namespace

KCGenTmTimerClient::~KCGenTmTimerClient() = default;

// Shared by the timer object and its threads, so that a thread may still finish after the
// object is gone (when the object was destroyed from inside Notify). Legend: (RO) fixed at
// construction; (lock) under mutex.
struct KCGenTmTimerBase::State {
  explicit State(KCGenTmTimerClient* notified) : client(notified) {}

  // [timer thread] Ticks until the generation moves on.
  void Loop(std::uint64_t startedGeneration);
  bool IsCurrentThreadNotifying() const { return t_notifying == this; }

  KCGenTmTimerClient* const client;  // (RO)
  std::mutex mutex;
  std::condition_variable changed;                        // stopped, restarted, or a Notify ended
  std::chrono::milliseconds interval = kDefaultInterval;  // (lock)
  bool running = false;                                   // (lock)
  std::uint64_t generation = 0;                           // (lock) moves on at every Start and Stop
  int notifying = 0;                                      // (lock) threads inside Notify
  std::thread thread;                                     // (lock) the thread of the current run

  // The timer whose Notify runs on this thread, so that Stop can tell a call from inside.
  static thread_local const State* t_notifying;
};

thread_local const KCGenTmTimerBase::State* KCGenTmTimerBase::State::t_notifying = nullptr;

void KCGenTmTimerBase::State::Loop(std::uint64_t startedGeneration) {
  std::unique_lock lock(mutex);
  const auto stopped = [this, startedGeneration] { return generation != startedGeneration; };
  Clock::time_point deadline = Clock::now() + interval;
  while (!changed.wait_until(lock, deadline, stopped)) {
    ++notifying;
    lock.unlock();
    t_notifying = this;
    KCGenTmTimerBase::Tick(client);
    t_notifying = nullptr;
    lock.lock();
    --notifying;
    changed.notify_all();
    deadline = NextDeadline(deadline, interval, Clock::now());
  }
}

std::shared_ptr<KCGenTmTimerBase> KCGenTmTimerBase::CreateNewTimer(Gen::ETimerType /*type*/,
                                                                   KCGenTmTimerClient* client) {
  if (client == nullptr) return nullptr;
  return std::shared_ptr<KCGenTmTimerBase>(new KCGenTmTimerBase(client));
}

KCGenTmTimerBase::KCGenTmTimerBase(KCGenTmTimerClient* client)
    : m_state(std::make_shared<State>(client)) {}

KCGenTmTimerBase::~KCGenTmTimerBase() { Stop(); }

// A zero interval would spin; it counts as one millisecond.
void KCGenTmTimerBase::SetInterval(std::uint32_t milliseconds) {
  std::lock_guard lock(m_state->mutex);
  m_state->interval = std::chrono::milliseconds(milliseconds == 0 ? 1 : milliseconds);
}

bool KCGenTmTimerBase::Start() {
  State& state = *m_state;
  std::lock_guard lock(state.mutex);
  if (state.running) return true;
  const std::uint64_t generation = ++state.generation;
  try {
    state.thread = std::thread([shared = m_state, generation] { shared->Loop(generation); });
  } catch (const std::system_error&) {
    return false;
  }
  state.running = true;
  return true;
}

void KCGenTmTimerBase::Stop() {
  State& state = *m_state;
  std::thread stoppedThread;
  {
    std::unique_lock lock(state.mutex);
    ++state.generation;
    state.running = false;
    state.changed.notify_all();
    // From inside Notify only the other threads' Notify calls are waited for: ours is the
    // caller and ends after Stop returns.
    const int own = state.IsCurrentThreadNotifying() ? 1 : 0;
    state.changed.wait(lock, [&state, own] { return state.notifying == own; });
    stoppedThread = std::move(state.thread);
  }
  if (!stoppedThread.joinable()) return;
  if (stoppedThread.get_id() == std::this_thread::get_id()) {
    stoppedThread.detach();  // it holds its share of the state and ends after this Notify
  } else {
    stoppedThread.join();
  }
}

bool KCGenTmTimerBase::IsRunning() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->running;
}
