/*
 * Hands tasks to a worker thread through a mutex-guarded queue, with one condition variable
 * signalling new work, finished work and stop. Run waits in short slices until the finished count
 * reaches its target, or detaches the worker for good.
 */
#include "plugin_caller.h"

#include <thread>

#include "platform/com_api.h"

namespace lumplg {

namespace {
constexpr auto kGiveUpPace = std::chrono::milliseconds(500);
}

struct PluginCaller::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  std::uint64_t finished = 0;  // tasks run to their end
  bool stop = false;
  std::thread thread;

  void Serve() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || !tasks.empty(); });
        // Empty here means stop was set; tasks still queued at that point run first.
        if (tasks.empty()) break;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // Runs unlocked so that Run can time out meanwhile. An escaping exception would end the
      // process, which is why Call catches everything inside the task.
      task();
      std::lock_guard lock(mutex);
      ++finished;
      changed.notify_all();
    }
    CoUninitialize();
  }
};

PluginCaller::PluginCaller(Clock::duration limit, std::function<bool()> giveUp)
    : m_limit(limit), m_giveUp(std::move(giveUp)), m_queue(std::make_shared<Queue>()) {
  // The thread holds the queue too, so an abandoned thread never touches freed memory.
  m_queue->thread = std::thread([queue = m_queue] { queue->Serve(); });
}

PluginCaller::~PluginCaller() {
  if (m_abandoned) return;
  {
    std::lock_guard lock(m_queue->mutex);
    m_queue->stop = true;
    m_queue->changed.notify_all();
  }
  m_queue->thread.join();
}

bool PluginCaller::Run(std::function<void()> task) {
  if (m_abandoned) return false;
  std::unique_lock lock(m_queue->mutex);
  m_queue->tasks.push_back(std::move(task));
  // With 3 finished and only this task queued, the target is 4. A popped but unfinished task is
  // not counted, so calls must not overlap.
  const std::uint64_t target = m_queue->finished + m_queue->tasks.size();
  m_queue->changed.notify_all();
  const auto deadline = Clock::now() + m_limit;
  while (m_queue->finished < target) {
    const auto until = std::min(deadline, Clock::now() + kGiveUpPace);
    m_queue->changed.wait_until(lock, until, [&] { return m_queue->finished >= target; });
    if (m_queue->finished >= target) break;
    lock.unlock();
    const bool giveUp = Clock::now() >= deadline || (m_giveUp && m_giveUp());
    lock.lock();
    // The task may have finished while the lock was released for giveUp; then its result still
    // counts.
    if (giveUp && m_queue->finished < target) {
      m_abandoned = true;
      m_queue->thread.detach();
      return false;
    }
  }
  return true;
}

}  // namespace lumplg
