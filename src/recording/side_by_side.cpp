/*
 * Runs numbered pieces of work on several threads, which draw the next index from a shared atomic
 * counter, so a slow piece holds up only its own thread. The first exception is kept under the
 * mutex and rethrown to the caller.
 */
#include "recording/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "host/general/thread.h"

namespace lumplg {

void SideBySide(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  std::exception_ptr failure;
  const auto takePieces = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    } catch (...) {
      next = count;  // the others take no more
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  const std::size_t threads = std::min<std::size_t>(KCGenThread::UsableProcessors(), count);
  if (threads <= 1) {
    takePieces();
  } else {
    // Leaving this scope joins the workers, so failure is read only after they have ended.
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(takePieces);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lumplg
