// lumplg: the test host. Lists, registers, configures and records with plug-ins.
#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "host/general/process_environment.h"
#include "terminal.h"

namespace {

// Output that could not be written (a full disk, a closed file) fails the command, so that a
// script never takes a cut list or summary for a whole one. A recording is saved all the same:
// it then ends as recorded with a failure, not as refused.
int WithOutputChecked(int status, bool recorded) {
  errno = 0;
  std::cout.flush();
  // A command that failed has said why already; its status stands.
  if (std::cout || status != lumplg::kExitComplete) return status;
  const int reason = errno;
  std::cerr << "lumplg: cannot write the output"
            << (reason != 0 ? ": " + std::generic_category().message(reason) : "") << "\n";
  return recorded ? lumplg::kExitLost : lumplg::kExitRefused;
}

int Run(CLI::App& app, int argc, char** argv) {
  try {
    std::vector<std::string> arguments = KCGenProcessEnvironment::Arguments(argc, argv);
    std::reverse(arguments.begin(), arguments.end());  // as CLI11 takes them: the last first
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    // --help and --version end well; every other usage error refuses to start.
    return app.exit(error) == 0 ? lumplg::kExitComplete : lumplg::kExitRefused;
  } catch (const lumplg::RecordingError& error) {
    // A message may quote what a plug-in named.
    std::cerr << "lumplg: " << lumplg::PrintableText(error.what()) << "\n";
    return lumplg::ExitCodeOf(error);
  }
  return lumplg::GetExitStatus();
}

}  // namespace

int main(int argc, char** argv) {
  // A plug-in's own printing must not become part of lumplg's output (a list --json).
  KCGenProcessEnvironment::KeepStandardOutputForOwnOutput();
  CLI::App app("lumplg: list, register, configure and record with plug-ins", "lumplg");
  app.require_subcommand(1);
  app.set_version_flag("--version", "lumplg " LUMPLG_VERSION, "Print the version and exit");
  lumplg::AddRegistryOption(app);
  lumplg::AddRegisterCommands(app);
  lumplg::AddListCommand(app);
  lumplg::AddStatusCommands(app);
  lumplg::AddRecordCommand(app);
  lumplg::AddServeCommand(app);
  lumplg::AddRecoverCommand(app);
  lumplg::AddFileCommands(app);
  lumplg::AddPlotCommand(app);
  lumplg::AddQualityCommand(app);
  lumplg::AddValidateCommand(app);
  lumplg::AddKeysCommand(app);
  lumplg::AddAgentCommand(app);
  KCGenProcessEnvironment::PrintUtf8ToConsole();
  const int status = Run(app, argc, argv);
  return WithOutputChecked(status, app.got_subcommand("record") || app.got_subcommand("serve"));
}
