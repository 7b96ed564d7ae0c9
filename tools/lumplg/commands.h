// The lumplg commands; each adds itself to the program's command line.
#pragma once

#include <CLI/CLI.hpp>

namespace lumplg {

void AddRegisterCommands(CLI::App& app);
void AddListCommand(CLI::App& app);

}  // namespace lumplg
