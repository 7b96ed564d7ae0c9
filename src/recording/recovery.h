// Finishing what a crash, a kill or a power cut left of a recording. Every event journal becomes
// an event-data file, every unsaved .pbi gets its finished header, and recording.json says that
// the recording was recovered and what is missing. Running it again changes nothing, and a run
// that was killed at any moment and run again ends as one that was not. It writes only into
// regular files of the folder, never through a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "recording/export.h"

namespace lumplg {

struct RecoveryResult {
  bool changed = false;  // something was recovered, and recording.json says so
  bool failed = false;   // something could not be recovered: it is among missing
  // Each recovered file by name in the folder, with the events or samples it holds.
  std::vector<std::pair<std::string, std::uint64_t>> events;
  std::vector<std::pair<std::string, std::uint64_t>> samples;
  std::vector<std::string> missing;  // what the recording lacks, in words
};

// Throws RecordingError, having changed nothing, when folder is no folder, a live recording or
// another recovery holds it, or its recording.json is no regular file.
RECORDING_EXPORT RecoveryResult RecoverRecording(const std::filesystem::path& folder);

}  // namespace lumplg
