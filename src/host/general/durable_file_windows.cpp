// On Windows a file is flushed through its handle and renamed with MoveFileEx, which writes
// the rename through; a folder has no flush of its own there.
#include <windows.h>

#include "host/general/durable_file.h"
#include "host/general/windows_error.h"

namespace {

namespace fs = std::filesystem;

// Reads GetLastError, so it has to run before a cleanup call such as CloseHandle or DeleteFileW
// can replace the code. The constant false lets callers return the call itself.
bool Failed(const fs::path& path, std::string* error) {
  if (error != nullptr) {
    *error = path.string() + ": " + generalu_internal::SystemErrorText(GetLastError());
  }
  return false;
}

bool WriteAll(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    // WriteFile takes a 32-bit count, so large content goes in pieces of at most 1 GiB: 2.5 GiB
    // needs three calls, of 1, 1 and 0.5 GiB, when each writes in full.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr) || written == 0) return false;
    content.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool KCGenDurableFile::Replace(const fs::path& path, std::string_view content, std::string* error) {
  fs::path side = path;
  side += ".part";
  HANDLE file = CreateFileW(side.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failed(side, error);
  if (!WriteAll(file, content) || !FlushFileBuffers(file)) {
    Failed(side, error);
    CloseHandle(file);
    DeleteFileW(side.c_str());
    return false;
  }
  // Closed before the move: the file was opened without sharing, so it could not be renamed while
  // this handle is open.
  CloseHandle(file);
  if (!MoveFileExW(side.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Failed(path, error);
    DeleteFileW(side.c_str());
    return false;
  }
  return true;
}

// Flushes nothing; the result tells only whether the folder exists and is a directory.
bool KCGenDurableFile::SyncFolder(const fs::path& folder, std::string* error) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Failed(folder, error);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // The attribute query succeeded and left no reason of its own, so one is set for Failed to
    // read.
    SetLastError(ERROR_DIRECTORY);
    return Failed(folder, error);
  }
  return true;
}

bool KCGenDurableFile::SyncFile(const fs::path& file, std::string* error) {
  // Asks for write access although nothing is written, because FlushFileBuffers requires it.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failed(file, error);
  const bool flushed = FlushFileBuffers(handle) != 0;
  const DWORD flushError = GetLastError();
  CloseHandle(handle);
  SetLastError(flushError);
  return flushed || Failed(file, error);
}
