// lumplg register / unregister SERVER.so: what regsvr32 does for an in-process server.
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "cli_support.h"
#include "commands.h"
#include "platform/com_api.h"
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
  if (!std::filesystem::is_regular_file(server, error)) {
    throw CommandError("'" + server + "' is not a file");
  }
}

// Turns the platform's result into a message that says what to do about it.
void Explain(HRESULT hr, const std::string& server, const char* entry) {
  if (SUCCEEDED(hr)) return;
  if (hr == CO_E_DLLNOTFOUND) {
    throw CommandError("'" + server + "' is not a plug-in server (it cannot be loaded as a " +
                       "shared library)");
  }
  if (hr == CO_E_ERRORINDLL) {
    throw CommandError("'" + server + "' has no " + entry + "; it is not a plug-in server");
  }
  if (hr == REGDB_E_WRITEREGDB) {
    throw CommandError("cannot write the registry " + RegistryPath());
  }
  throw CommandError(std::string(entry) + " of '" + server + "' failed (" + Hex(hr) + ")");
}

void Register(const std::string& server) {
  CheckServerFile(server);
  const ComScope com;
  // The categories belong to the host; plug-ins only say that they implement one.
  if (!KACPlgService::Init()) {
    throw CommandError("cannot write the registry " + RegistryPath());
  }
  Explain(CoRegisterServer(server.c_str()), server, "DllRegisterServer");
  std::cout << "Registered " << server << " in " << RegistryPath() << "\n";
}

void Unregister(const std::string& server) {
  CheckServerFile(server);
  const ComScope com;
  Explain(CoUnregisterServer(server.c_str()), server, "DllUnregisterServer");
  std::cout << "Unregistered " << server << " from " << RegistryPath() << "\n";
}

void AddServerCommand(CLI::App& app, const char* name, const char* description,
                      void (*action)(const std::string&)) {
  CLI::App* command = app.add_subcommand(name, description);
  auto server = std::make_shared<std::string>();
  command->add_option("SERVER", *server, "The plug-in server (.so)")->required();
  AddRegistryOption(*command);
  command->callback([server, action] { action(*server); });
}

}  // namespace

void AddRegisterCommands(CLI::App& app) {
  AddServerCommand(app, "register", "Register the plug-ins of a server (its DllRegisterServer)",
                   &Register);
  AddServerCommand(app, "unregister",
                   "Unregister the plug-ins of a server (its DllUnregisterServer)", &Unregister);
}

}  // namespace lumplg
