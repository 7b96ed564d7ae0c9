/*
 * Opens the files of a recording, places them on one time axis and hands out their samples and
 * events on demand. The report is read first, because naming a file's generator and an event's
 * elements draws on it; the files are opened next, and PlaceOnAxis runs last, since it needs their
 * start times and lengths. Events are pulled through an EventCursor and given names and axis times
 * by Named, while samples reach a visitor in pieces.
 */
#include "recording/recording_content.h"

#include <algorithm>
#include <limits>

#include "recording/recording_error.h"
#include "recording/recording_folder.h"
#include "recording/recording_report.h"
#include "recording/text_format.h"

namespace lumplg {

namespace fs = std::filesystem;

RecordingContent::RecordingContent(const fs::path& folder, ReadFailures* failures)
    : m_folder(folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw RecordingError(folder.string() + " is no recording folder");
  }
  m_report = ReadRecordingReport(folder, failures);
  // Until the recording ends, its events are in journals that no reader here sees.
  if (m_report.state == kStateRecording) {
    failures->Add(IsRecordingLive(folder)
                      ? folder.string() + " is being recorded; its events are read once it ends"
                      : NotFinishedMessage(folder));
  }
  for (const fs::path& file : FilesIn(folder, ".pbi")) {
    // Each file is tried by itself and joins the list only after it opened fully, so a failure
    // leaves no half-filled channel.
    failures->Try([&] { m_channels.push_back(OpenChannel(file)); });
  }
  for (const fs::path& file : FilesIn(folder, ".zrs")) {
    failures->Try([&] { m_eventFiles.push_back(OpenEvents(file)); });
  }
  if (m_channels.empty() && m_eventFiles.empty()) {
    throw RecordingError(folder.string() + " holds no .pbi or .zrs file that can be read");
  }
  PlaceOnAxis();
}

// The opening is not wrapped in Try, so its error reaches the caller: there is no other file to go
// on with. A bare file name has no parent path, hence "."; the extension must match in lower case.
RecordingContent RecordingContent::OfFile(const fs::path& file, ReadFailures* failures) {
  RecordingContent content;
  content.m_folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  content.m_report = ReadRecordingReport(content.m_folder, failures);
  if (file.extension() == ".pbi") {
    content.m_channels.push_back(content.OpenChannel(file));
  } else if (file.extension() == ".zrs") {
    content.m_eventFiles.push_back(content.OpenEvents(file));
  } else {
    throw RecordingError(file.string() + " is no .pbi or .zrs file");
  }
  content.PlaceOnAxis();
  return content;
}

RecordingContent::Channel RecordingContent::OpenChannel(const fs::path& file) const {
  Channel channel;
  channel.data = OpenDataFile(file);
  const KCPhyPhysfileReader& data = *channel.data;
  channel.file = file;
  channel.generator = GeneratorOf(file);
  channel.label = Utf8(data.GetField(KCPhyPhysfile::eFieldFirstText));
  channel.unit = Utf8(data.GetField(KCPhyPhysfile::eFieldSecondText));
  channel.detail = Utf8(data.GetField(KCPhyPhysfile::eFieldThirdText));
  channel.rate = data.GetSampleRate();
  // An interval of 0 makes the channel end where it starts when PlaceOnAxis works out the length.
  if (!data.GetSampleInterval(&channel.interval)) channel.interval = 0;
  channel.startUs = data.GetStartDateTime().GetMicroseconds();
  channel.count = data.GetNrOfSamples();
  channel.saved = !data.IsNeverSaved();
  return channel;
}

RecordingContent::EventFile RecordingContent::OpenEvents(const fs::path& file) const {
  EventFile events;
  events.events = OpenEventFile(file);
  events.file = file;
  events.generator = GeneratorOf(file);
  events.startUs = events.events->GetStartTime().GetMicroseconds();
  events.duration = static_cast<double>(events.events->GetDuration().GetMicroseconds()) / 1e6;
  events.names = EventFileNames(*events.events, [this] { return m_report.names; });
  return events;
}

// The first plug-in that lists the file's bare name wins; with none, eeg.pbi is given the
// generator eeg.
std::string RecordingContent::GeneratorOf(const fs::path& file) const {
  const std::string name = file.filename().string();
  for (const RecordingReport::Plugin& plugin : m_report.plugins) {
    if (std::find(plugin.files.begin(), plugin.files.end(), name) != plugin.files.end()) {
      return plugin.name;
    }
  }
  return file.stem().string();
}

void RecordingContent::PlaceOnAxis() {
  if (m_report.startUs.has_value()) {
    m_startUs = *m_report.startUs;
  } else {
    // Starts at the largest value so that the first file replaces it; both callers have at least
    // one file open by now.
    m_startUs = std::numeric_limits<std::int64_t>::max();
    for (const Channel& c : m_channels) m_startUs = std::min(m_startUs, c.startUs);
    for (const EventFile& e : m_eventFiles) m_startUs = std::min(m_startUs, e.startUs);
  }
  // Both times become doubles before the subtraction, so extreme header values cannot overflow an
  // integer.
  const auto seconds = [this](std::int64_t us) {
    return (static_cast<double>(us) - static_cast<double>(m_startUs)) / 1e6;
  };
  for (Channel& c : m_channels) {
    c.offset = seconds(c.startUs);
    // A channel at offset 2 with 1000 samples 0.002 s apart ends at 4; m_length starts at 0 and so
    // never turns negative.
    m_length = std::max(m_length, c.offset + static_cast<double>(c.count) * c.interval);
  }
  for (EventFile& e : m_eventFiles) {
    e.offsetUs = SaturatedSum(e.startUs, -m_startUs);
    e.offset = seconds(e.startUs);
    m_length = std::max(m_length, e.offset + e.duration);
  }
}

void RecordingContent::ForEachSamplePiece(
    const Channel& channel,
    const std::function<void(std::int64_t, const std::vector<KCPhysfileSample>&)>& visit) {
  // The qualifier is needed: the bare name would find this member instead of the namespace's
  // function.
  lumplg::ForEachSamplePiece(*channel.data, channel.file, visit);
}

std::string RecordingContent::Name(const std::map<std::int32_t, std::string>& names,
                                   std::int32_t id) {
  if (id == -1) return "";
  const auto name = names.find(id);
  return name != names.end() ? name->second : std::to_string(id);
}

// The cursor keeps a reference to file, which must outlive it.
RecordingContent::EventCursor::EventCursor(const EventFile& file)
    : m_file(file), m_records(file.events->ReadEventsByTime()) {
  if (m_records == nullptr) {
    throw RecordingError("cannot read " + file.file.string() + ": " +
                         Utf8(file.events->GetError()));
  }
}

const ZRSEvent::Event* RecordingContent::EventCursor::Next() {
  // Next gives false both at the end and on a failure; only the error text tells them apart, so it
  // is checked before null is returned.
  if (m_records->Next(&m_record)) return &m_record;
  if (!m_records->GetError().empty()) {
    throw RecordingError("cannot read " + m_file.file.string() + ": " +
                         Utf8(m_records->GetError()));
  }
  return nullptr;
}

RecordingContent::NamedEvent RecordingContent::Named(const EventFile& file,
                                                     const ZRSEvent::Event& record) {
  // With the file 1,500,000 us into the recording, a record at 250,000 us lands at 1,750,000 us,
  // or 1.75 s.
  const std::int64_t us = SaturatedSum(file.offsetUs, record.timeOffset.GetMicroseconds());
  NamedEvent named{&record,
                   us,
                   static_cast<double>(us) / 1e6,
                   Name(file.names.first, record.firstElement),
                   Name(file.names.third, record.details.thirdElement),
                   {},
                   {},
                   Utf8(record.comment)};
  for (std::int32_t item : record.details.itemElements) {
    named.items.push_back(Name(file.names.items, item));
  }
  for (const auto& [item, value] : record.details.itemValues) {
    named.values.emplace_back(Name(file.names.items, item), value);
  }
  return named;
}

// The record pointer in each NamedEvent leads into the cursor, which overwrites that record at the
// next step; a visitor that keeps events must copy the record itself.
void RecordingContent::ForEachEvent(const EventFile& file,
                                    const std::function<void(const NamedEvent&)>& visit) {
  EventCursor cursor(file);
  while (const ZRSEvent::Event* record = cursor.Next()) visit(Named(file, *record));
}

}  // namespace lumplg
