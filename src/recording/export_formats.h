// The exports of a whole recording folder into the formats of the field's own tools. Each
// writes path (a file, or for BIDS a dataset folder), throws RecordingError when it cannot, and
// tells to failures what of the recording it could not read while it went on with the rest.
#pragma once

#include <filesystem>
#include <string>

#include "recording/export.h"
#include "recording/recording_content.h"

namespace lumplg {

// EDF+ (16-bit) or BDF+ (24-bit) with every channel and every event as an annotation.
RECORDING_EXPORT void ExportEdf(RecordingContent& recording, const std::filesystem::path& path,
                                bool bdf, ReadFailures* failures);
// XDF: a stream per data generator and rate, a marker stream per event generator.
RECORDING_EXPORT void ExportXdf(RecordingContent& recording, const std::filesystem::path& path,
                                ReadFailures* failures);

struct BidsEntities {
  std::string subject;
  std::string task;
  std::string session;  // empty: none
  int run = 0;          // 0: none while the subject's task has no run, else the next free one
};
// A BIDS dataset root: events and physiological data of one run. A run already in the dataset
// is never written over: a run asked for that is taken is refused before anything is written,
// and without one the recording becomes the next free run: what to tell of it is returned
// (empty when the run is the one asked for).
RECORDING_EXPORT std::string ExportBids(RecordingContent& recording,
                                        const std::filesystem::path& path,
                                        const BidsEntities& entities, ReadFailures* failures);
// One CSV table per rate on a common time axis, in seconds from the recording's start, and
// one of the events: path is the folder that receives them.
RECORDING_EXPORT void ExportCsvFolder(RecordingContent& recording,
                                      const std::filesystem::path& path, ReadFailures* failures);

}  // namespace lumplg
