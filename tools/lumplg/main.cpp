// lumplg: the test host. Lists, registers, configures and records with plug-ins.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "host/general/process_environment.h"

int main(int argc, char** argv) {
  CLI::App app("lumplg: list, register, configure and record with plug-ins", "lumplg");
  app.require_subcommand(1);
  app.set_version_flag("--version", "lumplg " LUMPLG_VERSION, "Print the version and exit");
  lumplg::AddRegistryOption(app);
  lumplg::AddRegisterCommands(app);
  lumplg::AddListCommand(app);
  lumplg::AddStatusCommands(app);
  lumplg::AddRecordCommand(app);
  lumplg::AddRecoverCommand(app);
  lumplg::AddFileCommands(app);
  lumplg::AddPlotCommand(app);
  lumplg::AddValidateCommand(app);
  KCGenProcessEnvironment::PrintUtf8ToConsole();
  try {
    std::vector<std::string> arguments = KCGenProcessEnvironment::Arguments(argc, argv);
    std::reverse(arguments.begin(), arguments.end());  // as CLI11 takes them: the last first
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    // --help and --version end well; every other usage error refuses to start.
    return app.exit(error) == 0 ? lumplg::kExitComplete : lumplg::kExitRefused;
  } catch (const lumplg::CommandError& error) {
    std::cerr << "lumplg: " << error.what() << "\n";
    return error.ExitCode();
  }
  return lumplg::GetExitStatus();
}
