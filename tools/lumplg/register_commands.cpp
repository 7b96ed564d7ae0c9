// lumplg register / unregister SERVER.so: what regsvr32 does for an in-process server.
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
#include "plugin_lookup.h"
#include "registry/service.h"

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

// Turns the platform's result into a message that says what to do about it.
void Explain(HRESULT hr, const std::string& server, const char* entry) {
  if (SUCCEEDED(hr)) return;
  const std::string reason = Utf8(KCCuUtils::GetLastErrorText());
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

// "takes over {CLSID} from /old/server.so", one line per class.
void NoteTakeover(void* context, REFCLSID clsid, const char* previousServerPath) {
  static_cast<std::vector<std::string>*>(context)->push_back(
      "takes over " + Utf8(KCGenGUID(clsid).ToString()) + " from " + previousServerPath);
}

// Without --isolated a mark of an earlier registration is cleared: what register says holds.
void Register(const std::string& server, bool isolated) {
  if (isolated) RequireSurrogates("--isolated");
  CheckServerFile(server);
  const std::string path = AbsoluteServerPath(server);
  const ComScope com;
  // The categories belong to the host; plug-ins only say that they implement one.
  if (!KACPlgService::Init()) throw RegistryUnwritable(Utf8(KCCuUtils::GetLastErrorText()));
  std::vector<std::string> takeovers;
  Explain(CoRegisterServerEx(path.c_str(), &NoteTakeover, &takeovers), path, "DllRegisterServer");
  if (FAILED(CoSetServerIsolated(path.c_str(), isolated ? 1 : 0))) {
    throw RegistryUnwritable(Utf8(KCCuUtils::GetLastErrorText()));
  }
  std::cout << "Registered " << path << " in " << RegistryPath() << "\n";
  // What the user asked for, but another server loses its class: say so.
  for (const std::string& takeover : takeovers) std::cout << "  " << takeover << "\n";
  if (isolated) std::cout << "  isolated: each of its plug-ins runs in a process of its own\n";
}

void Unregister(const std::string& server) {
  CheckServerFile(server);
  const std::string path = AbsoluteServerPath(server);
  const ComScope com;
  Explain(CoUnregisterServer(path.c_str()), path, "DllUnregisterServer");
  std::cout << "Unregistered " << path << " from " << RegistryPath() << "\n";
}

// The command with its SERVER argument, which it gives back.
std::shared_ptr<std::string> AddServerCommand(CLI::App& app, const char* name,
                                              const char* description, CLI::App** command) {
  *command = app.add_subcommand(name, description);
  auto server = std::make_shared<std::string>();
  (*command)->add_option("SERVER", *server, "The plug-in server (.so)")->required();
  AddRegistryOption(**command);
  return server;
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
  command->callback([registered, isolated] { Register(*registered, *isolated); });

  const auto unregistered = AddServerCommand(
      app, "unregister", "Unregister the plug-ins of a server (its DllUnregisterServer)", &command);
  command->callback([unregistered] { Unregister(*unregistered); });
}

}  // namespace lumplg
