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
  AddPluginPathOption(*command, &options->pluginPath);
  AddRegistryOption(*command);
  command->callback([options] { Record(*options); });
}

}  // namespace lumplg
