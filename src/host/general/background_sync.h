// KCGenBackgroundSync: the data of a file that grows while it is written (a channel's samples)
// reaches the disk from a thread of its own, off the writer's path, and its length as the file
// system commits its metadata (ext4: every 5 s). The thread looks at every file once a second:
// one that grew by a batch (64 KiB) since its last sync is synced then, one that grew by less
// once its oldest unsynced data has waited 3 s, so that a slow channel's file is not written
// back a page or two at a time, each time with its own allocation and I/O. A power cut then
// loses at most about the last 4 s of a file's data at low rates, 1 s at high ones, and what
// the file system had not yet committed of its length (about the last 9 s in all on ext4), and
// the sync when the file is saved has little left. Not on Windows (see
// background_sync_windows.cpp): there it does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenBackgroundSync {
 public:
  static constexpr int kIntervalMs = 1000;
  static constexpr std::int64_t kBatchBytes = 64 * 1024;
  static constexpr int kLongestDelayMs = 3000;

  // Whether a file is synced at this pass: unsyncedBytes grew since its last sync, the first of
  // them seen waitedMs ago.
  static constexpr bool IsDue(std::int64_t unsyncedBytes, std::int64_t waitedMs) {
    return unsyncedBytes > 0 && (unsyncedBytes >= kBatchBytes || waitedMs >= kLongestDelayMs);
  }

  // Syncs file while the object lives, through a descriptor of its own. A file that cannot be
  // opened for it is left to its writer's own sync, and SyncedBytes stays 0.
  explicit KCGenBackgroundSync(const std::filesystem::path& file);
  ~KCGenBackgroundSync();
  KCGenBackgroundSync(const KCGenBackgroundSync&) = delete;
  KCGenBackgroundSync& operator=(const KCGenBackgroundSync&) = delete;

  // [any thread] The file's size when its last sync that succeeded began: the data that has
  // reached the disk.
  std::int64_t SyncedBytes() const;

  struct Watched;

 private:
  std::shared_ptr<Watched> m_watched;
};
