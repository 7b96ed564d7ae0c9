// The settings "dialog" of a sample plug-in on a terminal: the user's own editor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lum_samples {

// $VISUAL, else $EDITOR, when both stdin and stdout are a terminal and one of them is set.
std::optional<std::string> TerminalEditor();

// Runs the editor command on file through /bin/sh and waits for it; true when it exited 0.
// The file name reaches the command as a positional argument, never as command text.
bool RunEditor(const std::string& editor, const std::filesystem::path& file);

}  // namespace lum_samples
