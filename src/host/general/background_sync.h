// KCGenBackgroundSync: the data of a file that grows while it is written (a channel's samples)
// reaches the disk about once a second, from a thread of its own, off the writer's path; its
// length as the file system commits its metadata (ext4: every 5 s). A power cut then loses at
// most about the last six seconds of it, and the sync when the file is saved has little left. Not on Windows (see background_sync_windows.cpp): there it does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenBackgroundSync {
 public:
  static constexpr int kIntervalMs = 1000;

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
