/*
 * Passes a registry file chosen on the command line to the rest of the process through an
 * environment variable, and derives the default plug-in folder from the registry's location.
 */
#include "cli_support.h"
#include "host/general/process_environment.h"
#include "session/plugin_lookup.h"

namespace lumplg {

void AddRegistryOption(CLI::App& command) {
  command
      .add_option_function<std::string>(
          "--registry",
          [](const std::string& file) {
            if (!KCGenProcessEnvironment::SetVariable("LUMPLG_REGISTRY", file)) {
              throw CommandError("--registry: cannot set LUMPLG_REGISTRY");
            }
          },
          "Class registry file to use instead of $LUMPLG_REGISTRY")
      ->type_name("FILE");
}

std::filesystem::path DefaultPluginBase() {
  // With a registry at /a/b/classes this gives /a/b/plugins.
  return std::filesystem::path(RegistryPath()).parent_path() / "plugins";
}

}  // namespace lumplg
