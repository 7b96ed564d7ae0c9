// validate runs each check in a child process of its own, made by fork: not built for Windows.
#include "cli_support.h"
#include "commands.h"

namespace lumplg {

void AddValidateCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("validate", "Not built for Windows");
  command->allow_extras();
  command->callback([] {
    throw CommandError("validate: not built for Windows (each check runs in a forked process)");
  });
}

}  // namespace lumplg
