// What every lumplg command shares: errors with an exit code, COM on the main thread, text.
#pragma once

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>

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
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message, int exitCode = 1)
      : std::runtime_error(message), m_exitCode(exitCode) {}
  int ExitCode() const { return m_exitCode; }

 private:
  int m_exitCode;
};

// COM for the lifetime of a command, on the calling thread.
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
};

std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

// The registry file that the platform uses now.
std::string RegistryPath();

// Adds "--registry FILE" to a command: it overrides LUMPLG_REGISTRY for that run.
void AddRegistryOption(CLI::App& command);

// Adds "--plugin-path DIR", the base folder of the plug-ins' data folders.
void AddPluginPathOption(CLI::App& command, std::string* pluginPath);
// The option's folder, or "plugins" beside the registry file, so that a registry of its own
// also keeps its plug-ins' settings apart.
std::u16string PluginPath(const std::string& option);

}  // namespace lumplg
