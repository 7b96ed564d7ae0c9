// Windows are numbered queues. A handle is a number that is never reused and never
// dereferenced, so a stale handle is simply unknown.
#include "platform/messages.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// Both bounds at 0 let everything through; otherwise both ends count, so 0x0400 to 0x0400 passes
// WM_USER alone. WM_QUIT has no exemption: a range without 0x0012 leaves it queued.
bool MatchesFilter(UINT message, UINT filterMin, UINT filterMax) {
  return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

// Once destroyed_ is set it is never cleared, and posting and reading check it under the lock, so
// a caller still holding the queue after its window left the table gets a failure, not a message.
class Queue {
 public:
  bool Post(const MSG& msg) {
    {
      std::lock_guard lock(mutex_);
      if (destroyed_) return false;
      messages_.push_back(msg);
    }
    // Readers may wait with different filters, so all of them look.
    arrived_.notify_all();
    return true;
  }

  void Destroy() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so that a reader cannot test the flag, miss the change and then sleep
      // through the wake-up.
      destroyed_ = true;
      messages_.clear();
    }
    arrived_.notify_all();
  }

  BOOL Get(MSG* msg, UINT filterMin, UINT filterMax, DWORD timeoutMs) {
    std::unique_lock lock(mutex_);
    auto found = messages_.end();
    // Runs under the lock at each wake-up and leaves its hit in found. The search starts afresh
    // because a push_back during the wait invalidates deque iterators; from the last run to the
    // erase the lock stays held, so found stays valid.
    const auto ready = [&] {
      found = Find(filterMin, filterMax);
      return destroyed_ || found != messages_.end();
    };
    // Taken as a number, INFINITE would end the wait after 4294967295 ms, about 49.7 days. A
    // time-out of 0 looks once and returns.
    if (timeoutMs == INFINITE) {
      arrived_.wait(lock, ready);
    } else if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
      return GETMESSAGE_TIMEOUT;
    }
    // Must come before found is read: Destroy emptied the deque, so found is then end().
    if (destroyed_) return -1;
    *msg = *found;
    messages_.erase(found);
    return msg->message == WM_QUIT ? FALSE : TRUE;
  }

  BOOL Peek(MSG* msg, UINT filterMin, UINT filterMax, bool remove) {
    std::lock_guard lock(mutex_);
    const auto found = Find(filterMin, filterMax);
    if (destroyed_ || found == messages_.end()) return FALSE;
    *msg = *found;
    if (remove) messages_.erase(found);
    return TRUE;
  }

 private:
  // [lock held]
  std::deque<MSG>::iterator Find(UINT filterMin, UINT filterMax) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (MatchesFilter(it->message, filterMin, filterMax)) return it;
    }
    return messages_.end();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<MSG> messages_;  // (lock) in posting order
  bool destroyed_ = false;    // (lock)
};

class WindowTable {
 public:
  HWND Create() {
    auto queue = std::make_shared<Queue>();
    std::lock_guard lock(mutex_);
    // Counts before use, so the first handle is 1 and null never names a window.
    const std::uintptr_t id = ++lastId_;
    queues_.emplace(id, std::move(queue));
    return reinterpret_cast<HWND>(id);
  }

  // The window's queue, kept alive by the caller while it uses it; null when unknown.
  std::shared_ptr<Queue> Find(HWND window) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(reinterpret_cast<std::uintptr_t>(window));
    return it == queues_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Queue> Remove(HWND window) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == queues_.end()) return nullptr;
    auto queue = std::move(it->second);
    queues_.erase(it);
    return queue;
  }

 private:
  std::mutex mutex_;
  std::uintptr_t lastId_ = 0;                                          // (lock)
  std::unordered_map<std::uintptr_t, std::shared_ptr<Queue>> queues_;  // (lock)
};

WindowTable& Windows() {
  static WindowTable* windows = new WindowTable;  // never destroyed: threads may post at exit
  return *windows;
}

}  // namespace

extern "C" {

HWND CreateMessageWindow() {
  try {
    return Windows().Create();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

BOOL DestroyWindow(HWND window) {
  // Out of the table first, so later calls find no window; Destroy then wakes the readers already
  // inside, whose shared pointers keep the queue alive until they return. Of two concurrent calls,
  // one gets the queue and the other returns FALSE.
  const auto queue = Windows().Remove(window);
  if (!queue) return FALSE;
  queue->Destroy();
  return TRUE;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto queue = Windows().Find(window);
  if (!queue) return FALSE;
  try {
    return queue->Post(MSG{window, message, wParam, lParam}) ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, DWORD timeoutMs) {
  if (msg == nullptr) return -1;
  const auto queue = Windows().Find(window);
  if (!queue) return -1;
  return queue->Get(msg, filterMin, filterMax, timeoutMs);
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlag) {
  if (msg == nullptr) return FALSE;
  const auto queue = Windows().Find(window);
  if (!queue) return FALSE;
  return queue->Peek(msg, filterMin, filterMax, (removeFlag & PM_REMOVE) != 0);
}

}  // extern "C"
