#include "host/general/background_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// A descriptor of the file's own: read-only is enough, as a sync through any descriptor of a
// file syncs the file.
struct KCGenBackgroundSync::Watched {
  explicit Watched(int descriptor) : fd(descriptor) {}
  ~Watched() { ::close(fd); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  const int fd;
  std::atomic<std::int64_t> syncedBytes{0};
  // (the syncer's thread) The pass that first saw data beyond syncedBytes.
  std::optional<std::chrono::steady_clock::time_point> waitingSince;
};

namespace {

using Watched = KCGenBackgroundSync::Watched;

// One thread for every watched file of the process. It runs only while files are watched, so
// that a process that forks while it records nothing has no thread that could hold the lock.
class Syncer {
 public:
  static Syncer& Instance() {
    static Syncer* const instance = new Syncer;  // never destroyed: its thread may outlive exit
    return *instance;
  }

  void Add(const std::shared_ptr<Watched>& watched) {
    std::lock_guard lock(m_mutex);
    m_watched.push_back(watched);
    if (m_running) return;
    m_running = true;
    std::thread([this] { Run(); }).detach();
  }

 private:
  void Run() {
    std::unique_lock lock(m_mutex);
    while (true) {
      {
        // Let go before the pause, so that a file's descriptor closes with its writer's end.
        const std::vector<std::shared_ptr<Watched>> live = TakeLive();
        if (live.empty()) {
          m_running = false;
          return;
        }
        lock.unlock();
        SyncAll(live);
      }
      lock.lock();
      m_wake.wait_for(lock, std::chrono::milliseconds(KCGenBackgroundSync::kIntervalMs));
    }
  }

  // (m_mutex) The files still watched; the others are forgotten.
  std::vector<std::shared_ptr<Watched>> TakeLive() {
    std::vector<std::shared_ptr<Watched>> live;
    std::vector<std::weak_ptr<Watched>> kept;
    for (const std::weak_ptr<Watched>& weak : m_watched) {
      if (std::shared_ptr<Watched> watched = weak.lock()) {
        live.push_back(std::move(watched));
        kept.push_back(weak);
      }
    }
    m_watched = std::move(kept);
    return live;
  }

  // Write-back starts for every file that is due first, so that the waits overlap. Only the data
  // is waited for, not a commit of the file system's journal: a journal commit would also wait
  // for every other file's writes, and stall each writer of the machine that syncs at every
  // commit.
  static void SyncAll(const std::vector<std::shared_ptr<Watched>>& live) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<Watched*, std::int64_t>> due;  // and the size that its sync reaches
    for (const auto& watched : live) {
      struct stat status {};
      if (::fstat(watched->fd, &status) != 0) continue;
      const std::int64_t unsynced =
          status.st_size - watched->syncedBytes.load(std::memory_order_relaxed);
      if (unsynced <= 0) {
        watched->waitingSince.reset();
        continue;
      }
      if (!watched->waitingSince) watched->waitingSince = now;
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *watched->waitingSince);
      if (!KCGenBackgroundSync::IsDue(unsynced, waited.count())) continue;
      ::sync_file_range(watched->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      due.emplace_back(watched.get(), status.st_size);
    }
    for (const auto& [watched, size] : due) {
      if (::sync_file_range(watched->fd, 0, 0,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        continue;
      }
      watched->syncedBytes.store(size, std::memory_order_relaxed);
      watched->waitingSince.reset();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;  // never notified: it only paces the passes
  std::vector<std::weak_ptr<Watched>> m_watched;
  bool m_running = false;
};

}  // namespace

KCGenBackgroundSync::KCGenBackgroundSync(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  m_watched = std::make_shared<Watched>(fd);
  Syncer::Instance().Add(m_watched);
}

KCGenBackgroundSync::~KCGenBackgroundSync() = default;

std::int64_t KCGenBackgroundSync::SyncedBytes() const {
  return m_watched == nullptr ? 0 : m_watched->syncedBytes.load(std::memory_order_relaxed);
}
