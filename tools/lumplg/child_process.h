// Runs a server's code in a child process, so that a plug-in that crashes or hangs becomes a
// named failure (of a check of lumplg validate, of lumplg register) and never the end of lumplg.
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
  // A line for the parent beside the results, kept in order.
  void Note(std::string_view text) const;
  // The last line: nothing of the server's code runs after it.
  void Done() const;

 private:
  void WriteLine(const std::string& line) const;

  int m_fd;
};

// What a child's run gave: one result for each check asked for, in that order, the child's
// notes, and, when processes of the child's own process group outlived it, what they were
// (they are ended then); empty when none did.
struct ChildRun {
  std::vector<CheckResult> results;
  std::vector<std::string> notes;
  std::string leftBehind;
};

// Runs body in a child process, in a process group of its own, and gives one result for each of
// checks: what the child reported, or a failure that names how it ended and its last call.
// The child may take callLimit from one report line to the next; then it is killed.
ChildRun RunInChild(const std::vector<std::string>& checks,
                    const std::function<void(const ChildReport&)>& body,
                    std::chrono::seconds callLimit);

}  // namespace lumplg
