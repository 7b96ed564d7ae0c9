// What every lumplg command shares: errors with an exit code, COM on the main thread, options.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "recording/recording_error.h"
#include "recording/text_format.h"

namespace lumplg {

// How lumplg ends; the README and `lumplg --help` give the same table.
enum ExitStatus : int {
  kExitComplete = 0,      // done; a recording saved everything it was given
  kExitRefused = 1,       // refused or not started: nothing was recorded (usage errors too)
  kExitStoppedEarly = 2,  // a signal stopped the recording early; all it was given is saved
  kExitLost = 3,          // recorded, but something was lost or failed (printed, and listed in
                          // recording.json); recover: something could not be recovered
};

// The status a command ends with when it throws nothing; kExitComplete unless it says.
void SetExitStatus(int status);
int GetExitStatus();

// A command's failure: printed as "lumplg: <message>" and turned into the exit code.
class CommandError : public RecordingError {
 public:
  explicit CommandError(const std::string& message, int exitCode = 1)
      : RecordingError(message), m_exitCode(exitCode) {}
  int ExitCode() const { return m_exitCode; }

 private:
  int m_exitCode;
};

// The exit code for a failure: a command's own, or kExitRefused for what a library refused.
int ExitCodeOf(const RecordingError& error);

// Tells on stderr, after what was shown so far, what could not be read while the command goes
// on: for ReadFailures.
void TellReadFailure(const std::string& message);

// COM for the lifetime of a command, on the calling thread.
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
};

// Adds "--registry FILE" to a command, or to the program before its command: it overrides
// LUMPLG_REGISTRY for that run. Given both before and after the command, the later one holds,
// as the program's options are taken in before its command's. On Windows the class registry
// is the system's: there the option is refused.
void AddRegistryOption(CLI::App& command);

// The values an option of seconds takes: from least to most (above least when it is
// excluded), and inf too when infinity means something for it.
struct SecondsRange {
  double least = 0;
  bool leastExcluded = false;
  double most = 0;
  const char* infinity = nullptr;  // what inf means, e.g. "until stopped"; null: refused
};

// Refuses what is no number, NaN, and what lies outside the range, with a short message that
// names the range and never echoes a long input whole.
CLI::Validator SecondsWithin(const SecondsRange& range);

// Adds "--plugin-path DIR", the base folder of the plug-ins' data folders.
void AddPluginPathOption(CLI::App& command, std::string* pluginPath);
// The option's folder, or DefaultPluginBase().
std::u16string PluginPath(const std::string& option);
// "plugins" beside the registry file, so that a registry of its own also keeps its plug-ins'
// settings apart; on Windows, whose registry is no file, %LOCALAPPDATA%\lumplugin\plugins.
std::filesystem::path DefaultPluginBase();

}  // namespace lumplg
