// The settings file in a plug-in's data folder: read whole, written by replacement, so a
// reader never sees half a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lum_samples {

enum class FileRead { kRead, kMissing, kUnreadable };

std::filesystem::path SettingsPath(std::u16string_view folder, std::string_view fileName);

// A file larger than the settings of a plug-in could sensibly be counts as unreadable.
FileRead ReadSettingsFile(const std::filesystem::path& file, std::string* contents);

// Writes contents to a side file and renames it into place; makes the folder when needed.
bool WriteSettingsFile(const std::filesystem::path& file, std::string_view contents);

}  // namespace lum_samples
