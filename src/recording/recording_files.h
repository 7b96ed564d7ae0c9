// Reading what a recording left: event-data files (.zrs), physiological-data files (.pbi) and
// the recording folder's recording.json. Each file is read piece by piece and every value in
// it is checked, so that no file can hang a command, end it or fill its memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/physfile/physfile_reader.h"
#include "host/zrsfile/zrs_reader.h"
#include "recording/clock_measurement.h"
#include "recording/export.h"
#include "recording/quality_model.h"
#include "recording/recording_error.h"
#include "recording/recording_labels.h"
#include "recording/text_format.h"

namespace lumplg {

// What could not be read while a reader went on with the rest: each failure is told when it
// happens, and Finish then ends the reading with a failure.
class RECORDING_EXPORT ReadFailures {
 public:
  using Teller = std::function<void(const std::string& message)>;

  // tell gets each failure as it comes; without it they are only counted.
  explicit ReadFailures(Teller tell = nullptr) : m_tell(std::move(tell)) {}

  void Add(const std::string& message);
  // Runs read; a RecordingError from it is told and counted instead of ending the command.
  // False when it came.
  template <typename Read>
  bool Try(Read&& read) {
    try {
      read();
      return true;
    } catch (const RecordingError& error) {
      Add(error.what());
      return false;
    }
  }
  // Throws RecordingError when anything failed.
  void Finish() const;

 private:
  Teller m_tell;
  int m_count = 0;
};

// Each opens the file for reading and throws RecordingError naming it and why it cannot be read.
RECORDING_EXPORT std::unique_ptr<KCZRSZrsReader> OpenEventFile(const std::filesystem::path& file);
RECORDING_EXPORT std::unique_ptr<KCPhyPhysfileReader> OpenDataFile(
    const std::filesystem::path& file);

// Calls visit(first, piece) for the samples of an open data file, piece by piece from the
// first sample on, first being the position of the piece's first sample; throws RecordingError
// when the file cannot be read.
template <typename Visit>
void ForEachSamplePiece(KCPhyPhysfileReader& data, const std::filesystem::path& file,
                        Visit&& visit) {
  constexpr std::int64_t kPieceSamples = 65536;
  std::vector<KCPhysfileSample> piece;
  for (std::int64_t first = 0; first < data.GetNrOfSamples(); first += kPieceSamples) {
    piece.clear();
    if (data.ReadSamples(first, kPieceSamples, &piece) < 0) {
      throw RecordingError("cannot read " + file.string() + ": " + Utf8(data.GetError()));
    }
    visit(first, piece);
  }
}

// Calls visit for every event of an open event-data file; throws RecordingError when a record
// cannot be read, after those before it were visited. What visit throws ends the reading and
// comes out of here.
RECORDING_EXPORT void ForEachEvent(KCZRSZrsReader& events, const std::filesystem::path& file,
                                   const std::function<void(const ZRSEvent::Event&)>& visit);

// The names of a coding scheme's elements by element id, as far as they are known; an item
// with a text of its own reads "name (text)".
struct ElementNames {
  std::map<std::int32_t, std::string> first;
  std::map<std::int32_t, std::string> third;
  std::map<std::int32_t, std::string> items;
};

// The names that an open event-data file carries, or, for a file from before it carried
// them, what fallback gives (its folder's recording.json), asked only then.
RECORDING_EXPORT ElementNames EventFileNames(const KCZRSZrsReader& events,
                                             const std::function<ElementNames()>& fallback);

// recording.json as far as it can be read: a value of the wrong kind is told to failures and
// taken as missing, so that a hand-edited file never keeps the rest from being shown.
struct RecordingReport {
  struct Plugin {
    std::string kind;
    std::string name;
    std::string clsid;
    std::vector<std::string> problems;
    std::vector<std::string> files;  // names of the files it delivered to, in the folder
    std::string journal;             // while it records: its event journal, from the folder on
  };
  struct Outage {
    std::string plugin;
    std::string clsid;
    std::string time;
    std::string cause;
    std::optional<std::int64_t> timeUs;  // microseconds since 1970-01-01 UTC
  };

  bool found = false;  // the folder has a recording.json that could be parsed
  std::string state;   // empty when it says none
  std::optional<std::string> start;
  std::optional<std::string> stop;
  std::optional<std::int64_t> startUs;
  std::optional<std::int64_t> stopUs;
  std::vector<Plugin> plugins;
  std::vector<std::string> problems;
  std::vector<Outage> outages;              // of isolated plug-ins
  std::vector<PluginClocks> clocks;         // of plug-ins on other machines
  ElementNames names;                       // of the coding scheme
  std::optional<RecordingQuality> quality;  // as the recorder left it
  RecordingLabels labels;
};
RECORDING_EXPORT RecordingReport ReadRecordingReport(const std::filesystem::path& folder,
                                                     ReadFailures* failures);

// The entries of a folder whose names end in extension (".zrs", ".pbi"), by name, whatever
// their kind, so that the readers can refuse what is no regular file; throws RecordingError when
// the folder cannot be listed.
RECORDING_EXPORT std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder,
                                                            const std::string& extension);

}  // namespace lumplg
