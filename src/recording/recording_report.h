// recording.json: what a recording is or was and what it left. It stands from the first
// second of a recording (state "recording") and is replaced whole at every change, so that a
// reader or `recover` never finds half of it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "recording/export.h"

namespace lumplg {

// The states of a recording folder, as recording.json's "state" says.
inline constexpr const char* kStateRecording = "recording";    // live, or its recorder died
inline constexpr const char* kStateComplete = "complete";      // everything is saved
inline constexpr const char* kStateIncomplete = "incomplete";  // something was lost or failed
inline constexpr const char* kStateRecovered = "recovered";    // finished by `lumplg recover`

RECORDING_EXPORT std::filesystem::path ReportPath(const std::filesystem::path& folder);

// Replaces the folder's recording.json, synced; false with *error naming the file and why.
RECORDING_EXPORT bool WriteReport(const std::filesystem::path& folder, const nlohmann::json& report,
                                  std::string* error);

}  // namespace lumplg
