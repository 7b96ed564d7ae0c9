#include "session/plugin_caller.h"

#include <thread>

#include "platform/com_api.h"

namespace lumplg {

namespace {
constexpr auto kGiveUpPace = std::chrono::milliseconds(500);
}

struct PluginCaller::Queue {
  struct Task {
    std::string name;
    std::function<void()> run;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task> tasks;
  std::uint64_t posted = 0;    // tasks queued so far, numbered from 1
  std::uint64_t finished = 0;  // tasks run to their end, in their order
  Clock::duration limit{};
  std::string running;          // the name of the task under way; empty between tasks
  Clock::time_point startedAt;  // of the task under way
  Clock::time_point deadline;
  bool stop = false;
  bool abandoned = false;
  std::string abandonedIn;
  std::thread thread;

  void Serve() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || !tasks.empty(); });
        if (tasks.empty()) break;
        task = std::move(tasks.front());
        tasks.pop_front();
        running = task.name;
        startedAt = Clock::now();
        deadline = startedAt + limit;
        changed.notify_all();  // a waiter takes this task's deadline
      }
      task.run();
      std::lock_guard lock(mutex);
      ++finished;
      running.clear();
      changed.notify_all();
    }
    CoUninitialize();
  }

  bool Busy() const { return finished < posted; }
};

PluginCaller::PluginCaller(Clock::duration limit, std::function<bool()> giveUp)
    : m_limit(limit), m_giveUp(std::move(giveUp)), m_queue(std::make_shared<Queue>()) {
  m_queue->limit = limit;
  // The thread holds the queue too, so an abandoned thread never touches freed memory.
  m_queue->thread = std::thread([queue = m_queue] { queue->Serve(); });
}

PluginCaller::~PluginCaller() {
  {
    std::lock_guard lock(m_queue->mutex);
    if (m_queue->abandoned) return;
    m_queue->stop = true;
    m_queue->changed.notify_all();
  }
  m_queue->thread.join();
}

std::uint64_t PluginCaller::Enqueue(std::string name, std::function<void()> task) {
  std::lock_guard lock(m_queue->mutex);
  if (m_queue->abandoned) return 0;
  m_queue->tasks.push_back({std::move(name), std::move(task)});
  m_queue->changed.notify_all();
  return ++m_queue->posted;
}

bool PluginCaller::WaitFor(std::uint64_t number) {
  std::unique_lock lock(m_queue->mutex);
  while (!m_queue->abandoned && m_queue->finished < number) {
    // The deadline is the running task's; the one waited for may still be queued behind it.
    const auto paced = Clock::now() + kGiveUpPace;
    const auto until = m_queue->running.empty() ? paced : std::min(m_queue->deadline, paced);
    m_queue->changed.wait_until(lock, until);
    if (m_queue->finished >= number) break;
    lock.unlock();
    const bool giveUp = m_giveUp && m_giveUp();
    lock.lock();
    AbandonWhenLate(giveUp);
  }
  return number != 0 && m_queue->finished >= number;
}

bool PluginCaller::Ended(std::uint64_t number) const {
  std::lock_guard lock(m_queue->mutex);
  return number != 0 && m_queue->finished >= number;
}

bool PluginCaller::Check() {
  const bool giveUp = m_giveUp && m_giveUp();
  std::lock_guard lock(m_queue->mutex);
  return AbandonWhenLate(giveUp);
}

bool PluginCaller::AbandonWhenLate(bool giveUp) {
  Queue& queue = *m_queue;
  if (queue.abandoned) return true;
  // Between two tasks the next one has no deadline yet; giving up takes a call that has run for
  // a while, not one that is about to return.
  if (!queue.Busy() || queue.running.empty()) return false;
  const auto now = Clock::now();
  if (now < queue.deadline && !(giveUp && now - queue.startedAt >= kGiveUpPace)) return false;
  queue.abandoned = true;
  queue.abandonedIn = queue.running;
  // What was queued behind the call never runs: the host has gone on without this plug-in.
  queue.tasks.clear();
  queue.changed.notify_all();
  queue.thread.detach();
  return true;
}

bool PluginCaller::IsAbandoned() const {
  std::lock_guard lock(m_queue->mutex);
  return m_queue->abandoned;
}

std::string PluginCaller::AbandonedIn() const {
  std::lock_guard lock(m_queue->mutex);
  return m_queue->abandonedIn;
}

}  // namespace lumplg
