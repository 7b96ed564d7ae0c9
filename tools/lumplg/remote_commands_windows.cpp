// keys and agent run on OpenSSL beside the surrogates, which the Windows build does not have yet.
#include "cli_support.h"
#include "commands.h"

namespace lumplg {

namespace {

void AddUnbuilt(CLI::App& app, const char* name) {
  CLI::App* command = app.add_subcommand(name, "Not built for Windows");
  command->allow_extras();
  command->callback([name] {
    throw CommandError(std::string(name) +
                       ": not built for Windows (remote plug-ins are not "
                       "part of that build)");
  });
}

}  // namespace

void AddKeysCommand(CLI::App& app) { AddUnbuilt(app, "keys"); }
void AddAgentCommand(CLI::App& app) { AddUnbuilt(app, "agent"); }

}  // namespace lumplg
