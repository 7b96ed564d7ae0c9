// lumplg record: the command line of a recording.
#include <memory>

#include "cli_support.h"
#include "commands.h"
#include "recording.h"

namespace lumplg {

void AddRecordCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "record", "Record with the installed plug-ins (all of them unless --plugin names some)");
  auto options = std::make_shared<RecordOptions>();
  command->add_option("--seconds", options->seconds, "Length of the recording")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  command
      ->add_option("--out", options->out,
                   "Folder for the files (default: recording-YYYYmmdd-HHMMSS)")
      ->type_name("DIR");
  command->add_option("--plugin", options->plugins, "A plug-in to record with (CLSID or ProgID)")
      ->type_name("ID");
  command
      ->add_option("--coding-scheme", options->codingScheme,
                   "JSON coding scheme: {\"first_names\": {\"1\": \"Walk\"}, ...}")
      ->type_name("FILE");
  command->add_flag("--strict", options->strict, "Do not add names that the coding scheme lacks");
  command
      ->add_option("--wait-limit", options->waitLimit,
                   "Seconds to wait after the stop for the last data")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  command
      ->add_option("--call-timeout", options->callTimeout,
                   "Seconds a lifecycle call into a plug-in may take before the plug-in is left "
                   "behind")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  AddPluginPathOption(*command, &options->pluginPath);
  AddRegistryOption(*command);
  command->footer(
      "Exit status:\n"
      "  0  complete: everything the plug-ins delivered is saved\n"
      "  1  refused or not started: nothing was recorded\n"
      "  2  stopped early by SIGINT, SIGTERM or SIGHUP; everything delivered until then is saved\n"
      "  3  recorded, but something was lost or failed; the reasons are printed and listed in\n"
      "     recording.json (\"problems\"); leftovers can be finished with 'lumplg recover DIR'");
  command->callback([options] { SetExitStatus(Record(*options)); });
}

}  // namespace lumplg
