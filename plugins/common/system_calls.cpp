/*
 * Answers the terminal and process id questions with POSIX calls, and runs an editor through the
 * shell in a child process, waiting until it ends.
 */
#include "plugins/common/system_calls.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "plugins/common/editor.h"

namespace lum_samples {

bool StdioIsTerminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

bool RunEditor(const std::string& editor, const std::filesystem::path& file) {
  // Everything the child needs is made before fork: after it only exec and _exit are safe.
  std::string shell = "/bin/sh";
  std::string dashC = "-c";
  // The shell splits the editor text into words, so "vi -n" works, but keeps the quoted $1 whole,
  // spaces included.
  std::string command = editor + " \"$1\"";
  // The argument after the command becomes $0, and the next one, the file name, $1.
  std::string argumentZero = "sh";
  std::string fileName = file.string();
  char* const argv[] = {shell.data(),        dashC.data(),    command.data(),
                        argumentZero.data(), fileName.data(), nullptr};
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execv(argv[0], argv);
    // Reached only when execv failed. _exit leaves the stdio buffers copied from the parent
    // unflushed.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    // A signal may interrupt the wait while the child still runs, so EINTR waits again.
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lum_samples
