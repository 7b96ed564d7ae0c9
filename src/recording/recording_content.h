// A recording folder as the exports and the plot read it: every data file and event-data file
// in it that opens, on one time axis from the recording's start, each file with the plug-in
// that delivered it and each event with the names of its elements. Samples are read piece by
// piece and events one by one on every pass, so that memory stays the same whatever the length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recording/export.h"
#include "recording/recording_files.h"

namespace lumplg {

class RECORDING_EXPORT RecordingContent {
 public:
  struct Channel {
    std::filesystem::path file;
    std::unique_ptr<KCPhyPhysfileReader> data;
    std::string generator;  // the plug-in's name, or the file's stem when no report names it
    std::string label;      // the file's three texts
    std::string unit;
    std::string detail;
    double rate = 0;           // as the header holds it, which may be any double
    double interval = 0;       // seconds between samples; 0 when the rate is not usable
    std::int64_t startUs = 0;  // the first sample, microseconds since 1970-01-01 UTC
    double offset = 0;         // seconds from the recording's start to the first sample
    std::int64_t count = 0;
    bool saved = true;  // false: the writer never saved it (samples recovered)
  };

  // An event with its elements' names; an element the names lack is shown by its id.
  struct NamedEvent {
    const ZRSEvent::Event* record;  // as the file holds it
    std::int64_t us;                // microseconds since the recording's start
    double seconds;                 // the same in seconds
    std::string first;
    std::string third;  // empty when the event names no third element
    std::vector<std::string> items;
    std::vector<std::pair<std::string, double>> values;  // NaN allowed
    std::string comment;
  };

  struct EventFile {
    std::filesystem::path file;
    std::unique_ptr<KCZRSZrsReader> events;
    std::string generator;
    std::int64_t startUs = 0;
    std::int64_t offsetUs = 0;  // from the recording's start to the file's start
    double offset = 0;          // the same in seconds
    double duration = 0;        // seconds
    ElementNames names;         // the file's own, else those of recording.json
  };

  // The records of an event file one at a time in the order of their times, those of one time
  // in the file's order; several may walk one file at once.
  class RECORDING_EXPORT EventCursor {
   public:
    explicit EventCursor(const EventFile& file);
    // The next record, valid until the next call; null after the last. Throws RecordingError
    // when a record cannot be read, after those before it were given.
    const ZRSEvent::Event* Next();

   private:
    const EventFile& m_file;
    std::unique_ptr<KCZRSZrsReader::EventsByTime> m_records;
    ZRSEvent::Event m_record;
  };

  // Opens every .pbi and .zrs file of folder; one that does not open is told to failures.
  // Throws RecordingError when folder is no folder or none of its files opens.
  RecordingContent(const std::filesystem::path& folder, ReadFailures* failures);
  // Only file, a .pbi or .zrs, placed and named by the recording.json of its folder; throws
  // RecordingError when it does not open.
  static RecordingContent OfFile(const std::filesystem::path& file, ReadFailures* failures);

  const std::filesystem::path& Folder() const { return m_folder; }
  const RecordingReport& Report() const { return m_report; }
  // recording.json's start, else the earliest start of the files.
  std::int64_t StartUs() const { return m_startUs; }
  // Seconds from the start to the end of the file that ends last.
  double Length() const { return m_length; }
  std::vector<Channel>& Channels() { return m_channels; }
  const std::vector<Channel>& Channels() const { return m_channels; }
  std::vector<EventFile>& EventFiles() { return m_eventFiles; }
  const std::vector<EventFile>& EventFiles() const { return m_eventFiles; }

  // visit(first, piece) for the channel's samples in order; throws RecordingError when the file
  // cannot be read.
  static void ForEachSamplePiece(
      const Channel& channel,
      const std::function<void(std::int64_t, const std::vector<KCPhysfileSample>&)>& visit);
  // visit for every event of the file in the order of their times; throws RecordingError when a
  // record cannot be read, after those before it were visited.
  static void ForEachEvent(const EventFile& file,
                           const std::function<void(const NamedEvent&)>& visit);
  // A record of file with its names and its time on the recording's axis.
  static NamedEvent Named(const EventFile& file, const ZRSEvent::Event& record);

  // The name of an element, or its id as text; "" for -1.
  static std::string Name(const std::map<std::int32_t, std::string>& names, std::int32_t id);

 private:
  RecordingContent() = default;
  Channel OpenChannel(const std::filesystem::path& file) const;
  EventFile OpenEvents(const std::filesystem::path& file) const;
  std::string GeneratorOf(const std::filesystem::path& file) const;
  void PlaceOnAxis();

  std::filesystem::path m_folder;
  RecordingReport m_report;
  std::vector<Channel> m_channels;
  std::vector<EventFile> m_eventFiles;
  std::int64_t m_startUs = 0;
  double m_length = 0;
};

}  // namespace lumplg
