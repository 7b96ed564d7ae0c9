// Runs checks of lumplg validate in a child process, so that a plug-in that crashes or hangs
// becomes a named failure of its check and never the end of the validator.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumplg {

// One line of the validator's report.
struct CheckResult {
  std::string name;
  std::string result;  // "pass", "warn" or "fail"
  std::string detail;
};

// The child's side of the pipe: it names each plug-in call before it makes it, so that the
// parent can name the call in which the child died or stopped answering.
class ChildReport {
 public:
  explicit ChildReport(int fd) : m_fd(fd) {}
  void Calling(std::string_view method) const;
  void Result(const CheckResult& result) const;

 private:
  void WriteLine(const std::string& line) const;

  int m_fd;
};

// Runs body in a child process and gives one result for each of checks, in that order: what
// the child reported, or a failure that names how it ended and its last call. The child may
// take callLimit from one report line to the next; then it is killed.
std::vector<CheckResult> RunInChild(const std::vector<std::string>& checks,
                                    const std::function<void(const ChildReport&)>& body,
                                    std::chrono::seconds callLimit);

}  // namespace lumplg
