#include "support/non_regular_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace lum_test {

NonRegularFiles::NonRegularFiles(const std::filesystem::path& folder,
                                 const std::string& extension) {
  const std::filesystem::path fifo = folder / ("fifo" + extension);
  // A writer of the FIFO's own, so that a reader that opened it anyway could not block.
  if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo.string());
  fifoWriter_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  if (fifoWriter_ < 0) throw std::runtime_error("cannot open " + fifo.string());
  std::filesystem::create_directory(folder / ("folder" + extension));
  paths_ = {fifo, folder / ("folder" + extension), "/dev/null"};
}

NonRegularFiles::~NonRegularFiles() { close(fifoWriter_); }

}  // namespace lum_test
