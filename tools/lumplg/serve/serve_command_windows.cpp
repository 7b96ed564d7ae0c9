// serve runs on Cap'n Proto's HTTP server, which the Windows build does not have yet.
#include "cli_support.h"
#include "commands.h"

namespace lumplg {

void AddServeCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("serve", "Not built for Windows");
  command->allow_extras();
  command->callback([] {
    throw CommandError("serve: not built for Windows (its HTTP server is not part of that build)");
  });
}

}  // namespace lumplg
