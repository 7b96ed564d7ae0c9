// The system's part of syncing a file in the background: a descriptor of its own for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace generalu_internal {

class SyncHandle {
 public:
  // Null when the file cannot be opened.
  static std::unique_ptr<SyncHandle> Open(const std::filesystem::path& file);
  ~SyncHandle();
  SyncHandle(const SyncHandle&) = delete;
  SyncHandle& operator=(const SyncHandle&) = delete;

  // Starts writing the file's dirty pages out without waiting, so that the syncs of many files
  // that follow overlap their writes.
  void StartWriteBack();
  // Waits until what the file held when called is on the disk; its size then, or -1 when the
  // sync failed.
  std::int64_t Sync();

 private:
  explicit SyncHandle(std::intptr_t native) : m_native(native) {}

  std::intptr_t m_native;
};

}  // namespace generalu_internal
