#include <windows.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "support/unwritable.h"

namespace lum_test {

// The read-only attribute of a folder does not stop making files in it.
bool ReadOnlyFolderStopsWriting() { return false; }

// The C runtime turns Windows' errors for a name too long into ENOENT.
std::string NameTooLongReason() { return "No such file or directory"; }

// Held open without sharing: no other opening of it may write, whoever asks, and the C runtime
// says EACCES for the sharing violation. (The read-only attribute does not stop Wine's root.)
UnwritableFile::UnwritableFile(std::filesystem::path path)
    : path_(std::move(path)), reason_("Permission denied") {
  const HANDLE handle = CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot make " + path_.string());
  hold_ = std::shared_ptr<void>(handle, CloseHandle);
}

}  // namespace lum_test
