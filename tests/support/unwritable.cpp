#include "support/unwritable.h"

#include <unistd.h>

#include <utility>

namespace lum_test {

// Permission bits do not stop root.
bool ReadOnlyFolderStopsWriting() { return geteuid() != 0; }

std::string NameTooLongReason() { return "File name too long"; }

// The device that is always full takes no byte, whoever writes.
UnwritableFile::UnwritableFile(std::filesystem::path path)
    : path_(std::move(path)), reason_("No space left on device") {
  std::filesystem::create_symlink("/dev/full", path_);
}

}  // namespace lum_test
