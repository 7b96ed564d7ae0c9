// KCGenFileLock: an exclusive lock on a file that marks what a live process is working on.
// The system drops it with the process, so a crash never leaves it held.
#pragma once

#include <cstdint>
#include <filesystem>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenFileLock {
 public:
  KCGenFileLock() = default;
  // Releases the lock; the file stays (removing it would race with a new holder).
  ~KCGenFileLock();
  KCGenFileLock(const KCGenFileLock&) = delete;
  KCGenFileLock& operator=(const KCGenFileLock&) = delete;

  // Makes the file when it is missing and takes the lock without waiting; false when another
  // holder has it or the file cannot be made.
  bool Acquire(const std::filesystem::path& path);
  void Release();
  bool IsAcquired() const { return m_fd >= 0; }

  // Another holder (this process or another one) has the lock on path now.
  static bool IsHeld(const std::filesystem::path& path);

 private:
#if defined(_WIN32)
  std::intptr_t m_fd = -1;  // the HANDLE; -1 is INVALID_HANDLE_VALUE
#else
  int m_fd = -1;
#endif
};
