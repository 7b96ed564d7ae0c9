#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "cli_support.h"
#include "host/general/process_environment.h"

namespace lumplg {
namespace {

using Clock = std::chrono::steady_clock;

// Tabs and line ends separate the fields and lines of the pipe.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

// What the parent learnt from the child's lines.
struct ChildLog {
  std::map<std::string, CheckResult> results;
  std::vector<std::string> notes;
  std::string lastCall;
  bool done = false;

  void Take(const std::string& line) {
    const auto fields = Fields(line);
    if (fields.size() == 1 && fields[0] == "done") done = true;
    if (fields.size() == 2 && fields[0] == "call") lastCall = fields[1];
    if (fields.size() == 2 && fields[0] == "note") notes.push_back(fields[1]);
    if (fields.size() >= 3 && fields[0] == "result") {
      results[fields[1]] = {fields[1], fields[2], fields.size() > 3 ? fields[3] : ""};
    }
  }
};

// Reads the child's lines until it says it is done or closes the pipe (true), or stays silent
// for callLimit. A process the plug-in started may hold the pipe open long after the child.
bool ReadChild(int fd, ChildLog& log, std::chrono::seconds callLimit) {
  std::string pending;
  auto deadline = Clock::now() + callLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready < 0;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      log.Take(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    if (log.done) return true;
    deadline = Clock::now() + callLimit;
  }
}

std::string SignalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return "signal " + std::to_string(signal) +
         (abbreviation != nullptr ? std::string(" (SIG") + abbreviation + ")" : "");
}

std::string InCall(const ChildLog& log) {
  return log.lastCall.empty() ? " before its first plug-in call" : " in " + log.lastCall;
}

std::string HowItEnded(int status, const ChildLog& log) {
  if (WIFSIGNALED(status)) return "killed by " + SignalName(WTERMSIG(status)) + InCall(log);
  return "ended with status " + std::to_string(WEXITSTATUS(status)) + InCall(log);
}

// For the check that was running when the child failed to report it.
std::string WhyItFailed(const ChildLog& log, bool ended, int status,
                        std::chrono::seconds callLimit) {
  if (!ended) {
    return "no answer from " + (log.lastCall.empty() ? "the plug-in" : log.lastCall) + " within " +
           std::to_string(callLimit.count()) + " s";
  }
  const auto error = log.results.find("error");
  if (error != log.results.end()) {
    return "an exception left " + (log.lastCall.empty() ? "the check" : log.lastCall) + ": " +
           error->second.detail;
  }
  return HowItEnded(status, log);
}

// A process the server's code started may take a moment to end after the child (a sanitizer's
// symbolizer does); one still there after this is left behind.
constexpr auto kLeftoverGrace = std::chrono::seconds(1);

// Reaps what of the group has ended: orphans of the child come to this process, a subreaper,
// and would otherwise stay as zombies, which count as members.
bool GroupAlive(pid_t group) {
  while (waitpid(-group, nullptr, WNOHANG) > 0) {
  }
  return kill(-group, 0) == 0;
}

// Whatever is left of the child's process group once the child has ended was started by the
// server's code: it is ended with it.
std::string EndLeftovers(pid_t group, const std::vector<std::string>& checks) {
  const auto deadline = Clock::now() + kLeftoverGrace;
  while (GroupAlive(group)) {
    if (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    kill(-group, SIGKILL);
    while (waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
    }
    return "a process started during " +
           (checks.empty() ? std::string("the run") : checks.front()) + " outlived it (ended)";
  }
  return "";
}

[[noreturn]] void RunChild(int fd, const std::function<void(const ChildReport&)>& body) {
  setpgid(0, 0);
  // The plug-in's own output, and what the checks print, must not mix with the report or the
  // JSON.
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    dup2(null, KCGenProcessEnvironment::OwnOutputDescriptor());
  }
  const ChildReport report(fd);
  try {
    body(report);
  } catch (const std::exception& error) {
    report.Result({"error", "fail", error.what()});
  } catch (...) {
    report.Result({"error", "fail", "an unknown exception"});
  }
  report.Done();
  // Servers stay loaded and their objects may be left in a call: no destructors run.
  _exit(0);
}

}  // namespace

void ChildReport::Calling(std::string_view method) const {
  WriteLine("call\t" + OneLine(std::string(method)));
}

void ChildReport::Note(std::string_view text) const {
  WriteLine("note\t" + OneLine(std::string(text)));
}

void ChildReport::Done() const { WriteLine("done"); }

void ChildReport::Result(const CheckResult& result) const {
  WriteLine("result\t" + OneLine(result.name) + "\t" + OneLine(result.result) + "\t" +
            OneLine(result.detail));
}

void ChildReport::WriteLine(const std::string& line) const {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(m_fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

ChildRun RunInChild(const std::vector<std::string>& checks,
                    const std::function<void(const ChildReport&)>& body,
                    std::chrono::seconds callLimit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw CommandError(std::string("cannot make a pipe: ") + strerror(errno));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    throw CommandError(std::string("cannot start a process: ") + strerror(errno));
  }
  if (child == 0) {
    close(fds[0]);
    RunChild(fds[1], body);
  }
  // Both sides set the group, so that it exists whichever runs first.
  setpgid(child, child);
  close(fds[1]);
  ChildLog log;
  const bool ended = ReadChild(fds[0], log, callLimit);
  close(fds[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string failure = WhyItFailed(log, ended, status, callLimit);
  ChildRun run{{}, std::move(log.notes), EndLeftovers(child, checks)};
  bool failed = false;
  for (const std::string& check : checks) {
    const auto found = log.results.find(check);
    if (found != log.results.end()) {
      run.results.push_back(found->second);
    } else if (!failed) {
      run.results.push_back({check, "fail", failure});
      failed = true;
    } else {
      run.results.push_back({check, "warn", "not reached: the process ended in an earlier check"});
    }
  }
  return run;
}

}  // namespace lumplg
