#include "support/non_regular_files.h"

namespace lum_test {

// Windows has no FIFO in the file system. Its null device NUL is left out: Wine answers a
// status call for it as for a missing file, so a reader refuses it as missing.
NonRegularFiles::NonRegularFiles(const std::filesystem::path& folder,
                                 const std::string& extension) {
  std::filesystem::create_directory(folder / ("folder" + extension));
  paths_ = {folder / ("folder" + extension)};
}

NonRegularFiles::~NonRegularFiles() = default;

}  // namespace lum_test
