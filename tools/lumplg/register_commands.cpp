// lumplg register / unregister SERVER.so: what regsvr32 does for an in-process server; and
// the classes of plug-in agents on other machines, by CLSID or ProgID.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "host/comutils/utils.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "registry/service.h"
#include "remote_registration.h"
#include "server_registration.h"
#include "session/plugin_lookup.h"
#include "terminal.h"

namespace lumplg {
namespace {

// The cast to 32 unsigned bits keeps a failure code at eight digits even where HRESULT is a wider
// signed type: E_FAIL prints as 0x80004005.
std::string Hex(HRESULT hr) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << static_cast<std::uint32_t>(hr);
  return out.str();
}

// Runs before AbsoluteServerPath, because weakly_canonical also accepts a path whose last parts do
// not exist and would not report a mistyped name.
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
  // Relative parts and symbolic links are resolved, so registering through a link stores the path
  // of its target. Unregister resolves the same way and so arrives at the same path.
  const auto path =
      std::filesystem::weakly_canonical(std::filesystem::absolute(PathFromUtf8(server)), error);
  if (error) throw CommandError("'" + server + "': " + error.message());
  return path.string();
}

// These codes concern the registry and not the server, a lock held by another process among them.
// Explain uses this to name the registry's path in the message instead of blaming the plug-in.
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
  // This comes before the look at hr, since an entry that did not finish has no result of its own
  // to judge.
  if (!outcome.noReturn.empty()) {
    throw CommandError(std::string(entry) + " of '" + server + "' did not finish (" +
                       outcome.noReturn + "); the registry may hold part of what it registers");
  }
  // Only a warning: the entry's result is still judged below, so a registration that succeeded
  // stays a success.
  if (!outcome.leftBehind.empty()) {
    std::cerr << "lumplg: warning: " << entry << " of '" << server << "': " << outcome.leftBehind
              << "\n";
  }
  const HRESULT hr = outcome.hr;
  if (SUCCEEDED(hr)) return;
  const std::string& reason = outcome.reason;
  // The two loader codes are told apart because they mean different things to the user: the file
  // could not be loaded at all, or it loaded but does not export the entry.
  if (hr == CO_E_DLLNOTFOUND) {
    throw CommandError("'" + server + "' is not a plug-in server (it cannot be loaded as a " +
                       "shared library: " + reason + ")");
  }
  if (hr == CO_E_ERRORINDLL) {
    throw CommandError("'" + server + "' has no " + entry + "; it is not a plug-in server");
  }
  if (IsRegistryFailure(hr)) throw RegistryUnwritable(reason);
  // Other failures keep their code, as in "DllRegisterServer of '/opt/p.so' failed (0x80004005)",
  // with the reason appended when there is one.
  throw CommandError(std::string(entry) + " of '" + server + "' failed (" + Hex(hr) + ")" +
                     (reason.empty() ? "" : ": " + reason));
}

// Without --isolated a mark of an earlier registration is cleared: what register says holds.
void Register(const std::string& server, bool isolated, std::chrono::seconds limit) {
  // Asked first, so that where surrogates are unavailable the command refuses before the server's
  // entry has written anything.
  if (isolated) RequireSurrogates("--isolated");
  CheckServerFile(server);
  const std::string path = AbsoluteServerPath(server);
  // The second argument chooses the direction: true registers, false unregisters.
  const RegistrationOutcome outcome = RunServerRegistration(path, true, limit);
  // Throws on failure, so the isolation mark and the success message below are reached only after
  // the entry succeeded.
  Explain(outcome, path, "DllRegisterServer");
  const ComScope com;
  // The mark is set under the same absolute path that was registered. It is written in both cases,
  // 1 or 0.
  if (FAILED(CoSetServerIsolated(path.c_str(), isolated ? 1 : 0))) {
    throw RegistryUnwritable(Utf8(KCCuUtils::GetLastErrorText()));
  }
  std::cout << "Registered " << path << " in " << RegistryPath() << "\n";
  // What the user asked for, but another server loses its class: say so.
  for (const std::string& takeover : outcome.takeovers) std::cout << "  " << takeover << "\n";
  if (isolated) std::cout << "  isolated: each of its plug-ins runs in a process of its own\n";
}

// A remote class, named as the plug-in commands name classes; null when none is.
std::optional<KCGenGUID> RemoteClassNamed(const std::string& id) {
  // The name is tried as a CLSID first and looked up as a ProgID only if it does not parse as one.
  // A class that is found but has no agent address is not remote and gives nullopt too, so
  // Unregister does not remove a local class by name.
  const ComScope com;
  KCGenGUID clsid;
  if (!KCGenGUID::Parse(Utf16(id), &clsid)) {
    CLSID byProgId = GUID_NULL;
    if (FAILED(CLSIDFromProgID(Utf16(id).c_str(), &byProgId))) return std::nullopt;
    clsid = byProgId;
  }
  if (RemoteAddressOf(clsid).empty()) return std::nullopt;
  return clsid;
}

void UnregisterRemoteClass(const KCGenGUID& clsid, const std::string& id) {
  const ComScope com;
  // Read before the class is unregistered, because the address belongs to the registration that is
  // about to go and the message still needs it.
  const std::string agent = RemoteAddressOf(clsid);
  if (FAILED(CoUnregisterClassServer(clsid.AsGUID()))) {
    throw RegistryUnwritable(Utf8(KCCuUtils::GetLastErrorText()));
  }
  std::cout << "Unregistered " << PrintableText(id) << " of the agent at " << agent << " from "
            << RegistryPath() << "\n";
}

// A file is a server; otherwise the name may be that of a remote class.
void Unregister(const std::string& server, std::chrono::seconds limit) {
  std::error_code error;
  // A file takes precedence: if the working folder holds a file with the same name as a remote
  // class's ProgID, it is treated as a server.
  if (!std::filesystem::is_regular_file(PathFromUtf8(server), error)) {
    if (const std::optional<KCGenGUID> remote = RemoteClassNamed(server)) {
      UnregisterRemoteClass(*remote, server);
      return;
    }
    throw CommandError("'" + server + "' is not a file, nor a class of a plug-in agent");
  }
  const std::string path = AbsoluteServerPath(server);
  Explain(RunServerRegistration(path, false, limit), path, "DllUnregisterServer");
  std::cout << "Unregistered " << path << " from " << RegistryPath() << "\n";
}

// Filled by the parser for both commands. The callbacks hold it through a shared pointer, since it
// must outlast AddRegisterCommands.
struct ServerCommand {
  std::string server;
  // In seconds, and shown in the help as the default; the option accepts 1 to 86400, which is up
  // to a day.
  int timeout = 30;
  AgentOptions agent;  // register --remote
};

// The command with its SERVER argument and time limit, which it gives back.
std::shared_ptr<ServerCommand> AddServerCommand(CLI::App& app, const char* name,
                                                const char* description, const char* server,
                                                CLI::App** command) {
  *command = app.add_subcommand(name, description);
  // Each call makes a separate object, so register and unregister do not share a server name or
  // time limit.
  auto options = std::make_shared<ServerCommand>();
  (*command)->add_option("SERVER", options->server, server)->required();
  (*command)
      ->add_option("--timeout", options->timeout,
                   "Seconds the server's entry, or the agent, may take before it is given up "
                   "(not on Windows)")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  AddRegistryOption(**command);
  return options;
}

}  // namespace

void AddRegisterCommands(CLI::App& app) {
  CLI::App* command = nullptr;
  const auto registered = AddServerCommand(
      app, "register",
      "Register the plug-ins of a server (its DllRegisterServer), or with --remote a class of a "
      "plug-in agent",
      "The plug-in server (.so); with --remote the class's CLSID or ProgID on the agent", &command);
  // Kept apart from ServerCommand because only register has this flag.
  auto isolated = std::make_shared<bool>(false);
  CLI::Option* isolatedFlag = command->add_flag(
      "--isolated", *isolated,
      "Create each of its plug-ins in a surrogate process of its own, so that a crash or a hang "
      "in it cannot take the host along (without it: in-process)");
  // A reference into the object that registered owns. The options bound to it stay valid because
  // the callback below holds a copy of that shared pointer.
  AgentOptions& agent = registered->agent;
  // It excludes --isolated, which marks a local server file, whereas a remote class has none on
  // this machine.
  CLI::Option* remote =
      command
          ->add_option("--remote", agent.address,
                       "The class is created by the plug-in agent at HOST:PORT (lumplg agent)")
          ->type_name("ADDR")
          ->excludes(isolatedFlag);
  CLI::Option* fingerprint =
      command
          ->add_option("--agent-fingerprint", agent.fingerprint,
                       "The fingerprint of the agent's certificate, as lumplg keys prints it there")
          ->type_name("FP")
          ->needs(remote);
  // The agent's identity is given either as a fingerprint or as a certificate: the parser refuses
  // both together, and either one without --remote.
  CLI::Option* certificate =
      command->add_option("--agent-cert", agent.certificate, "The agent's certificate (PEM)")
          ->type_name("FILE")
          ->needs(remote)
          ->excludes(fingerprint);
  // The option pointers are captured to ask, after parsing, whether each was given. The command
  // owns the options, so they are still there when its callback runs.
  command->callback([registered, isolated, remote, fingerprint, certificate] {
    const std::chrono::seconds limit(registered->timeout);
    if (remote->count() == 0) {
      Register(registered->server, *isolated, limit);
      return;
    }
    // The parser already bars giving both, so what is left to catch is giving neither. Without
    // this check the class would be registered with nothing to identify its agent by.
    if (fingerprint->count() + certificate->count() == 0) {
      throw CommandError("--remote needs the agent's --agent-fingerprint or --agent-cert");
    }
    RegisterRemoteClass(registered->agent, registered->server, limit);
  });

  // This call points command at the unregister subcommand, so everything meant for register has to
  // be set up above it.
  const auto unregistered = AddServerCommand(
      app, "unregister",
      "Unregister the plug-ins of a server (its DllUnregisterServer), or a class of a plug-in "
      "agent",
      "The plug-in server (.so), or the CLSID or ProgID of a class of a plug-in agent", &command);
  command->callback([unregistered] {
    Unregister(unregistered->server, std::chrono::seconds(unregistered->timeout));
  });
}

}  // namespace lumplg
