// Reading what a recording left: event-data files (.zrs), physiological-data files (.pbi) and
// the recording folder's recording.json.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/physfile/physfile_reader.h"
#include "host/zrsfile/zrs_reader.h"

namespace lumplg {

// Each throws CommandError naming the file and why it cannot be read.
std::unique_ptr<KCZRSZrsReader> ReadEventFile(const std::filesystem::path& file);
std::unique_ptr<KCPhyPhysfileReader> ReadDataFile(const std::filesystem::path& file);
// recording.json of a folder; null when the folder has none.
nlohmann::json ReadReport(const std::filesystem::path& folder);

// The .zrs or .pbi files of a folder, by name.
std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder,
                                           const std::string& extension);

// Seconds between samples; 0 when the file has no usable rate.
double SampleInterval(const KCPhyPhysfileReader& file);

}  // namespace lumplg
