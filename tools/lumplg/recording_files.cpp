/*
 * Opens and reads the files of a recording folder for the commands that need them. The two file
 * readers return a fully loaded object or throw CommandError, so a caller has no half-read one to
 * test for. The report and the folder listing can instead come back empty.
 */
#include "recording_files.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "cli_support.h"

namespace lumplg {

namespace fs = std::filesystem;

std::unique_ptr<KCZRSZrsReader> ReadEventFile(const fs::path& file) {
  auto reader = std::make_unique<KCZRSZrsReader>(file.u16string());
  if (!reader->Read()) {
    throw CommandError("cannot read " + file.string() + ": " + Utf8(reader->GetError()));
  }
  return reader;
}

std::unique_ptr<KCPhyPhysfileReader> ReadDataFile(const fs::path& file) {
  auto reader = std::make_unique<KCPhyPhysfileReader>();
  if (!reader->Load(file)) {
    throw CommandError("cannot read " + file.string() + ": no physiological-data file");
  }
  return reader;
}

nlohmann::json ReadReport(const fs::path& folder) {
  std::ifstream in(folder / "recording.json");
  // A report that cannot be opened gives JSON null, while one that opens but does not parse
  // throws.
  if (!in) return nullptr;
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    throw CommandError("cannot read " + (folder / "recording.json").string() + ": " + error.what());
  }
}

std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  std::error_code error;
  // If the folder cannot be opened, the iterator equals the end at once and the list stays empty.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // The extension is compared with its dot and in exact case, as ".zrs".
    if (entry.is_regular_file() && entry.path().extension() == extension) {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes it repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

double SampleInterval(const KCPhyPhysfileReader& file) {
  const double rate = file.GetSampleRate();
  // A rate of 250 Hz gives 0.004 s. The last test catches a positive rate so small that its
  // reciprocal overflows to infinity.
  return std::isfinite(rate) && rate > 0 && std::isfinite(1.0 / rate) ? 1.0 / rate : 0.0;
}

}  // namespace lumplg
