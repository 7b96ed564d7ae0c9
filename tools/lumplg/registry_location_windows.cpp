// On Windows the class registry is the system's (HKEY_CLASSES_ROOT): there is no file to choose,
// and none for the plug-ins' folders to sit beside.
#include <cstdlib>

#include "cli_support.h"

namespace lumplg {

void AddRegistryOption(CLI::App& command) {
  command
      .add_option_function<std::string>(
          "--registry",
          [](const std::string&) {
            throw CommandError(
                "--registry: on Windows the class registry is the system's, not a file");
          },
          "Not on Windows: the class registry is the system's")
      ->type_name("FILE");
}

std::filesystem::path DefaultPluginBase() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') {
    throw CommandError("LOCALAPPDATA is not set: give the plug-ins' folder with --plugin-path");
  }
  return std::filesystem::path(local) / "lumplugin" / "plugins";
}

}  // namespace lumplg
