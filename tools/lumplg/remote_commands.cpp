// lumplg keys and lumplg agent: this installation's key and certificate, and the agent that
// serves this machine's plug-ins to the hosts it trusts.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "cli_support.h"
#include "commands.h"
#include "registry/plugin_utils.h"
#include "remote/agent_server.h"
#include "remote/identity.h"
#include "remote/remote_error.h"
#include "session/plugin_lookup.h"
#include "terminal.h"

namespace lumplg {
namespace {

// listen and authorized are required by the parser; keys and pluginPath may stay empty, and
// KeysFolder and PluginPath then settle them.
struct AgentCommandOptions {
  std::string listen, authorized, keys, pluginPath;
};

// The identity is loaded back whether or not MakeIdentity made one, so the fingerprint printed is
// that of what the folder holds now. A RemoteError becomes a CommandError with the command's name
// in front.
void Keys(const std::string& option) {
  try {
    const std::filesystem::path folder = remote::KeysFolder(option);
    const bool made = remote::MakeIdentity(folder);
    const remote::Identity identity = remote::LoadIdentity(folder);
    std::cout << (made ? "Made a new key and certificate in " : "Kept the key and certificate in ")
              << folder.string() << "\n"
              << "certificate: " << remote::CertificateFile(folder).string() << "\n"
              << "fingerprint: " << identity.fingerprint << "\n";
  } catch (const remote::RemoteError& error) {
    throw CommandError(std::string("keys: ") + error.what());
  }
}

// lumplg-surrogate lies beside lumplg, in the build as where it is installed.
std::string SurrogateProgram() {
  std::error_code error;
  // The link leads to this program's file wherever it was started from: /opt/x/lumplg gives
  // /opt/x/lumplg-surrogate, without a look at PATH or the working folder.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw CommandError("agent: cannot find its own program to find lumplg-surrogate");
  return (self.parent_path() / "lumplg-surrogate").string();
}

// A signal handler is given no context of its own, so it reaches the agent through this pointer,
// which StopSignals sets and clears. It holds one agent at a time.
remote::AgentServer* g_agent = nullptr;

void StopAgent(int) {
  if (g_agent != nullptr) g_agent->Stop();
}

// SIGINT and SIGTERM stop the agent, which ends its surrogates before it returns.
class StopSignals {
 public:
  explicit StopSignals(remote::AgentServer* agent) {
    // Set before the handlers go in, so that a signal arriving at once finds its agent. sigaction
    // hands back the former handlers, which the destructor restores.
    g_agent = agent;
    struct sigaction action {};
    action.sa_handler = StopAgent;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_interrupt);
    sigaction(SIGTERM, &action, &m_terminate);
  }
  ~StopSignals() {
    // The reverse order of the constructor: the former handlers are back before the pointer is
    // cleared.
    sigaction(SIGINT, &m_interrupt, nullptr);
    sigaction(SIGTERM, &m_terminate, nullptr);
    g_agent = nullptr;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction m_interrupt {};
  struct sigaction m_terminate {};
};

void Agent(const AgentCommandOptions& options) {
  RequireSurrogates("agent");
  // Outside the try block, so COM stays up until the agent made inside it is destroyed.
  const ComScope com;
  try {
    remote::AgentOptions agentOptions;
    agentOptions.listen = options.listen;
    agentOptions.identity = remote::LoadIdentity(remote::KeysFolder(options.keys));
    agentOptions.authorized = remote::ReadAuthorizedHosts(options.authorized);
    agentOptions.surrogateProgram = SurrogateProgram();
    // The base path is settled once, here, and copied into the function, which lives on in the
    // agent's options; each folder then depends on that base and the CLSID alone.
    agentOptions.settingsFolderOf = [base = PluginPath(options.pluginPath)](const CLSID& clsid) {
      return Utf8(KACPlgUtils::CreatePluginPath(base, clsid));
    };
    agentOptions.log = [](const std::string& line) {
      std::cerr << "lumplg agent: " << PrintableText(line) << std::endl;
    };
    // Copied now, because the options are moved into the agent on the next line.
    const std::string fingerprint = agentOptions.identity.fingerprint;
    remote::AgentServer agent(std::move(agentOptions));
    // Made after the agent and so destroyed before it: g_agent never points to an agent that is
    // gone. It also precedes the "listening on" line, so whoever waits for that line can send a
    // signal at once.
    const StopSignals signals(&agent);
    std::cout << "listening on " << agent.Address() << ", fingerprint " << fingerprint << std::endl;
    agent.Run();
  } catch (const remote::RemoteError& error) {
    throw CommandError(std::string("agent: ") + error.what());
  }
}

}  // namespace

void AddKeysCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "keys", "Make this installation's key and certificate for remote plug-ins, or show them");
  // The callback runs while the command line is parsed, after this function has returned, so it
  // shares ownership of the option's storage.
  auto folder = std::make_shared<std::string>();
  command
      ->add_option("--dir", *folder,
                   "Keys folder (default: $LUMPLG_KEYS, else "
                   "${XDG_CONFIG_HOME:-$HOME/.config}/lumplugin/keys)")
      ->type_name("DIR");
  command->callback([folder] { Keys(*folder); });
}

void AddAgentCommand(CLI::App& app) {
  CLI::App* command =
      app.add_subcommand("agent", "Serve this machine's plug-ins to the authorised hosts over TLS");
  auto options = std::make_shared<AgentCommandOptions>();
  command->add_option("--listen", options->listen, "HOST:PORT to listen on")->required();
  command
      ->add_option("--authorized", options->authorized,
                   "The hosts' fingerprints, one a line, each with an optional name; # comments")
      ->required()
      ->type_name("FILE");
  command->add_option("--keys", options->keys, "Keys folder (default as for lumplg keys)")
      ->type_name("DIR");
  AddRegistryOption(*command);
  AddPluginPathOption(*command, &options->pluginPath);
  command->footer(
      "Prints \"listening on ADDR, fingerprint SHA256:...\" once it serves. SIGINT and SIGTERM "
      "end it and every surrogate it started. Its plug-ins keep their settings on this machine, "
      "in their folders under --plugin-path, whatever folder the host names.");
  command->callback([options] { Agent(*options); });
}

}  // namespace lumplg
