// On Windows the lock is LockFileEx on the whole file; the system drops it with the handle.
#include <windows.h>

#include "host/general/file_lock.h"

namespace {

// Takes a lock by opening the file and locking that handle without waiting. Acquire keeps the
// handle in m_fd, where a negative value means none, until Release or the destructor closes it.
// IsHeld opens the file separately, tries a shared lock and closes that handle again, so a probe
// leaves m_fd alone.
HANDLE OpenLockFile(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool Lock(HANDLE file, DWORD flags) {
  OVERLAPPED whole{};
  return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

}  // namespace

KCGenFileLock::~KCGenFileLock() { Release(); }

bool KCGenFileLock::Acquire(const std::filesystem::path& path) {
  // An earlier lock is given up first, even if the new path then cannot be locked.
  Release();
  HANDLE file = OpenLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (!Lock(file, LOCKFILE_EXCLUSIVE_LOCK)) {
    CloseHandle(file);
    return false;
  }
  m_fd = reinterpret_cast<std::intptr_t>(file);
  return true;
}

void KCGenFileLock::Release() {
  if (m_fd < 0) return;
  CloseHandle(reinterpret_cast<HANDLE>(m_fd));
  m_fd = -1;
}

bool KCGenFileLock::IsHeld(const std::filesystem::path& path) {
  HANDLE file = OpenLockFile(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The error must be read before CloseHandle, which may change it.
  const bool held = !Lock(file, 0) && GetLastError() == ERROR_LOCK_VIOLATION;
  CloseHandle(file);
  return held;
}
