#include "host/general/thread.h"

#if !defined(_WIN32)
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/com_api.h"

namespace {

// Start waits this long for the body to take the run request; a body that never does is
// broken, and the caller gets an exception instead of a hang.
constexpr auto kRunHandshakeDeadline = std::chrono::seconds(30);
// The exit code of a body that left by an exception.
constexpr std::uint32_t kExitCodeException = 0xFFFFFFFFu;

#if defined(_WIN32)
std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }
#else
std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(gettid()); }
#endif

}  // namespace

unsigned KCGenThread::UsableProcessors() {
#if !defined(_WIN32)
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Legend: (lock) under mutex; (atomic); (owner) only the threads that call Start and Stop.
struct KCGenThread::State {
  std::mutex mutex;
  std::condition_variable queued;    // a code was posted
  std::condition_variable progress;  // the body confirmed the run request or returned
  std::deque<std::uint32_t> codes;   // (lock)
  bool runConfirmed = false;         // (lock)
  bool bodyReturned = false;         // (lock)
  std::uint32_t exitCode = 0;        // (lock)
  std::atomic<std::uint32_t> threadId{0};
  std::atomic<int> alive{0};
  std::thread thread;  // (owner)
};

KCGenThreadException::~KCGenThreadException() = default;

KCGenThread::KCGenThread(void* parameter, std::uint32_t flags)
    : m_parameter(parameter), m_flags(flags), m_state(std::make_unique<State>()) {}

// A derived class must stop the worker in its own destructor: by the time this one runs, the
// derived part is gone and the worker would call into it. This is the last safety net, so
// that the worker never outlives the object. The worker must not destroy its own object.
KCGenThread::~KCGenThread() {
  if (!m_state->thread.joinable()) return;
  PostNotification(eNotificationEnd);
  m_state->thread.join();
}

void KCGenThread::Start() {
  State& state = *m_state;
  if (state.alive.load() != 0) throw new KCGenThreadException("the thread is already running");
  // A body that returned on its own is over; its thread is only collected here.
  if (state.thread.joinable()) state.thread.join();
  {
    std::lock_guard lock(state.mutex);
    state.codes.clear();
    state.runConfirmed = false;
    state.bodyReturned = false;
    state.exitCode = 0;
  }
  state.threadId.store(0);
  m_nRunState.store(eRunStateNone);
  state.alive.store(1);
  try {
    state.thread = std::thread([this] { Body(); });
  } catch (const std::system_error& error) {
    state.alive.store(0);
    throw new KCGenThreadException(std::string("the thread could not be started: ") + error.what());
  }
  PostNotification(eNotificationRun);
  std::unique_lock lock(state.mutex);
  const bool answered = state.progress.wait_for(
      lock, kRunHandshakeDeadline, [&state] { return state.runConfirmed || state.bodyReturned; });
  if (!answered) throw new KCGenThreadException("the thread did not take the run request");
  if (!state.runConfirmed) throw new KCGenThreadException("the thread ended before it ran");
}

// A thread that was never started, or has been stopped already, has nothing left to end:
// Stop then succeeds at once with the last exit code (0 when it never ran).
bool KCGenThread::Stop(std::uint32_t* exitCode, std::uint32_t timeoutMs) {
  State& state = *m_state;
  if (state.alive.load() != 0 && state.threadId.load() == CurrentThreadId()) {
    throw new KCGenThreadException("Stop called on the thread itself would never return");
  }
  if (state.thread.joinable()) {
    PostNotification(eNotificationEnd);
    std::unique_lock lock(state.mutex);
    const auto returned = [&state] { return state.bodyReturned; };
    if (timeoutMs == kInfinite) {
      state.progress.wait(lock, returned);
    } else if (!state.progress.wait_for(lock, std::chrono::milliseconds(timeoutMs), returned)) {
      lock.unlock();
      OnKill();
      return false;
    }
    lock.unlock();
    state.thread.join();
  }
  if (exitCode != nullptr) {
    std::lock_guard lock(state.mutex);
    *exitCode = state.exitCode;
  }
  return true;
}

int KCGenThread::IsAlive() const { return m_state->alive.load(); }

std::uint32_t KCGenThread::GetThreadId() const { return m_state->threadId.load(); }

void KCGenThread::PostNotification(std::uint32_t code) {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->codes.push_back(code);
  }
  m_state->queued.notify_one();
}

std::uint32_t KCGenThread::ThreadHandler() {
  for (;;) {
    std::uint32_t code = 0;
    WaitForNotification(&code, kInfinite);
    if (AnswerRunOrEnd(code)) return 0;
  }
}

bool KCGenThread::AnswerRunOrEnd(std::uint32_t code) {
  if (code == eNotificationRun) {
    if (m_nRunState.load() != eRunStateRunning) {
      m_nRunState.store(eRunStateRunning);
      Run();
    }
  } else if (code == eNotificationEnd) {
    m_nRunState.store(eRunStateEnded);
    return true;
  }
  return false;
}

void KCGenThread::OnKill() {}

void KCGenThread::WaitForNotification(std::uint32_t* code, std::uint32_t timeoutMs) {
  State& state = *m_state;
  std::unique_lock lock(state.mutex);
  const auto posted = [&state] { return !state.codes.empty(); };
  if (timeoutMs == kInfinite) {
    state.queued.wait(lock, posted);
  } else if (!state.queued.wait_for(lock, std::chrono::milliseconds(timeoutMs), posted)) {
    *code = eNotificationTimeout;
    return;
  }
  *code = state.codes.front();
  state.codes.pop_front();
}

void KCGenThread::Run() {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->runConfirmed = true;
  }
  m_state->progress.notify_all();
}

void KCGenThread::Body() {
  State& state = *m_state;
  state.threadId.store(CurrentThreadId());
  const bool withCom = m_nCoInit == 1 && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  std::uint32_t exitCode = kExitCodeException;
  // An exception must not take the whole host down; the body just ends with its own code.
  try {
    exitCode = ThreadHandler();
  } catch (KCGenThreadException* error) {
    delete error;
  } catch (...) {
  }
  if (withCom) CoUninitialize();
  {
    std::lock_guard lock(state.mutex);
    state.exitCode = exitCode;
    state.bodyReturned = true;
    state.alive.store(0);
  }
  state.progress.notify_all();
}
