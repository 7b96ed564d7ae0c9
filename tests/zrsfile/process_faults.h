// A crash and a full disk for tests: a child process that ends without closing anything, and
// a file size limit that makes writes fail as on a full disk.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace zrs_test {

// Runs body in a child process that ends when body returns, without running any destructor
// or exit handler, as a killed one does: what body leaves open stays open. The child's
// failures are printed there and make it exit 1. Only for a process without other threads.
inline void InChild(const std::function<void()>& body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    std::fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
}

// Files of this process may grow no further than the largest one in folder is now, plus room
// bytes. SIGXFSZ would end the process; ignored, a write past the limit fails instead.
inline void LimitFileSize(const std::filesystem::path& folder, std::uintmax_t room) {
  signal(SIGXFSZ, SIG_IGN);
  std::uintmax_t largest = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
  }
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = largest + room;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

inline void LiftFileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

}  // namespace zrs_test
