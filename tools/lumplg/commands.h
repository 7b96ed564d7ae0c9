// The lumplg commands; each adds itself to the program's command line.
#pragma once

#include <CLI/CLI.hpp>

namespace lumplg {

void AddRegisterCommands(CLI::App& app);
void AddListCommand(CLI::App& app);
void AddStatusCommands(CLI::App& app);
void AddRecordCommand(CLI::App& app);
void AddServeCommand(CLI::App& app);
void AddRecoverCommand(CLI::App& app);
void AddFileCommands(CLI::App& app);
void AddPlotCommand(CLI::App& app);
void AddQualityCommand(CLI::App& app);
void AddValidateCommand(CLI::App& app);
void AddKeysCommand(CLI::App& app);
void AddAgentCommand(CLI::App& app);

}  // namespace lumplg
