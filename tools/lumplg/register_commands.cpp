// lumplg register / unregister SERVER.so: what regsvr32 does for an in-process server.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "host/comutils/utils.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "registry/service.h"
#include "server_registration.h"
#include "session/plugin_lookup.h"

namespace lumplg {
namespace {

std::string Hex(HRESULT hr) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << static_cast<std::uint32_t>(hr);
  return out.str();
}

void CheckServerFile(const std::string& server) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(PathFromUtf8(server), error)) {
    throw CommandError("'" + server + "' is not a file");
  }
}

// What the user gave, as the absolute path that the registry stores: it must name the same
// file from every working folder.
std::string AbsoluteServerPath(const std::string& server) {
  std::error_code error;
  const auto path =
      std::filesystem::weakly_canonical(std::filesystem::absolute(PathFromUtf8(server)), error);
  if (error) throw CommandError("'" + server + "': " + error.message());
  return path.string();
}

bool IsRegistryFailure(HRESULT hr) {
  return hr == REGDB_E_WRITEREGDB || hr == REGDB_E_READREGDB ||
         hr == HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
}

CommandError RegistryUnwritable(const std::string& reason) {
  return CommandError("cannot write the registry " + RegistryPath() +
                      (reason.empty() ? "" : ": " + reason));
}

// Turns the entry's outcome into a message that says what to do about it.
void Explain(const RegistrationOutcome& outcome, const std::string& server, const char* entry) {
  if (!outcome.noReturn.empty()) {
    throw CommandError(std::string(entry) + " of '" + server + "' did not finish (" +
                       outcome.noReturn + "); the registry may hold part of what it registers");
  }
  if (!outcome.leftBehind.empty()) {
    std::cerr << "lumplg: warning: " << entry << " of '" << server << "': " << outcome.leftBehind
              << "\n";
  }
  const HRESULT hr = outcome.hr;
  if (SUCCEEDED(hr)) return;
  const std::string& reason = outcome.reason;
  if (hr == CO_E_DLLNOTFOUND) {
    throw CommandError("'" + server + "' is not a plug-in server (it cannot be loaded as a " +
                       "shared library: " + reason + ")");
  }
  if (hr == CO_E_ERRORINDLL) {
    throw CommandError("'" + server + "' has no " + entry + "; it is not a plug-in server");
  }
  if (IsRegistryFailure(hr)) throw RegistryUnwritable(reason);
  throw CommandError(std::string(entry) + " of '" + server + "' failed (" + Hex(hr) + ")" +
                     (reason.empty() ? "" : ": " + reason));
}

// Without --isolated a mark of an earlier registration is cleared: what register says holds.
void Register(const std::string& server, bool isolated, std::chrono::seconds limit) {
  if (isolated) RequireSurrogates("--isolated");
  CheckServerFile(server);
  const std::string path = AbsoluteServerPath(server);
  const RegistrationOutcome outcome = RunServerRegistration(path, true, limit);
  Explain(outcome, path, "DllRegisterServer");
  const ComScope com;
  if (FAILED(CoSetServerIsolated(path.c_str(), isolated ? 1 : 0))) {
    throw RegistryUnwritable(Utf8(KCCuUtils::GetLastErrorText()));
  }
  std::cout << "Registered " << path << " in " << RegistryPath() << "\n";
  // What the user asked for, but another server loses its class: say so.
  for (const std::string& takeover : outcome.takeovers) std::cout << "  " << takeover << "\n";
  if (isolated) std::cout << "  isolated: each of its plug-ins runs in a process of its own\n";
}

void Unregister(const std::string& server, std::chrono::seconds limit) {
  CheckServerFile(server);
  const std::string path = AbsoluteServerPath(server);
  Explain(RunServerRegistration(path, false, limit), path, "DllUnregisterServer");
  std::cout << "Unregistered " << path << " from " << RegistryPath() << "\n";
}

struct ServerCommand {
  std::string server;
  int timeout = 30;
};

// The command with its SERVER argument and time limit, which it gives back.
std::shared_ptr<ServerCommand> AddServerCommand(CLI::App& app, const char* name,
                                                const char* description, CLI::App** command) {
  *command = app.add_subcommand(name, description);
  auto options = std::make_shared<ServerCommand>();
  (*command)->add_option("SERVER", options->server, "The plug-in server (.so)")->required();
  (*command)
      ->add_option("--timeout", options->timeout,
                   "Seconds the server's entry may take before it is ended (not on Windows)")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  AddRegistryOption(**command);
  return options;
}

}  // namespace

void AddRegisterCommands(CLI::App& app) {
  CLI::App* command = nullptr;
  const auto registered = AddServerCommand(
      app, "register", "Register the plug-ins of a server (its DllRegisterServer)", &command);
  auto isolated = std::make_shared<bool>(false);
  command->add_flag("--isolated", *isolated,
                    "Create each of its plug-ins in a surrogate process of its own, so that a "
                    "crash or a hang in it cannot take the host along (without it: in-process)");
  command->callback([registered, isolated] {
    Register(registered->server, *isolated, std::chrono::seconds(registered->timeout));
  });

  const auto unregistered = AddServerCommand(
      app, "unregister", "Unregister the plug-ins of a server (its DllUnregisterServer)", &command);
  command->callback([unregistered] {
    Unregister(unregistered->server, std::chrono::seconds(unregistered->timeout));
  });
}

}  // namespace lumplg
