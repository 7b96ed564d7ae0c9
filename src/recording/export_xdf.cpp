// XDF 1.0, written by hand: no writer library is packaged. Every time stamp is seconds since the
// recording's start on the recorder's clock; the absolute start goes into the file header and
// into each stream's desc. A data generator gets one double64 stream per rate, its channels on
// one grid from the earliest of them; an event generator gets one string stream of markers.
// Each channel, and each event generator, carries its quality figures in its stream's desc; the
// streams of a plug-in on another machine also carry its clock's figures and a ClockOffset chunk
// per measurement of that clock.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "host/general/time.h"
#include "recording/event_table.h"
#include "recording/export_formats.h"
#include "recording/export_quality.h"
#include "recording/sample_grid.h"
#include "recording/staged_files.h"

namespace lumplg {

namespace fs = std::filesystem;

namespace {

enum ChunkTag : std::uint16_t {
  kFileHeader = 1,
  kStreamHeader = 2,
  kSamples = 3,
  kClockOffset = 4,
  kStreamFooter = 6,
};

// Markers per Samples chunk: what one chunk holds in memory while it is made. A numeric stream
// writes a chunk per block of its grid.
constexpr std::int64_t kMarkersPerChunk = 4096;
constexpr std::uint8_t kTimestampBytes = 8;
constexpr double kMicrosecondsPerSecond = 1e6;

void PutInteger(std::string* out, std::uint64_t value, int bytes) {
  char little[8];
  for (int i = 0; i < bytes; ++i) little[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out->append(little, static_cast<std::size_t>(bytes));
}

void PutDouble(std::string* out, double value) {
  PutInteger(out, std::bit_cast<std::uint64_t>(value), 8);
}

// The same into place, for the many values of a samples chunk; the next place.
char* PutDoubleAt(char* at, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return at + 8;
}

// XDF's variable-length integer: a byte giving the width (1, 4 or 8), then the number.
void PutLength(std::string* out, std::uint64_t value) {
  const int bytes = value <= 0xFF ? 1 : value <= 0xFFFFFFFF ? 4 : 8;
  PutInteger(out, static_cast<std::uint64_t>(bytes), 1);
  PutInteger(out, value, bytes);
}

// Control characters other than tab and line breaks are not allowed in XML 1.0 at all.
std::string XmlText(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        const bool allowed =
            static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r';
        escaped += allowed ? c : '?';
    }
  }
  return escaped;
}

std::string Element(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + XmlText(text) + "</" + std::string(name) + ">";
}

// A JSON value as XML under name: an object's members as elements of their own, a list's items
// each as an element named by the list's name without its plural s; null, a figure the
// recording lacks, as nothing.
std::string JsonElement(const std::string& name, const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return Element(name, value.get<std::string>());
  if (!value.is_structured()) return Element(name, value.dump());
  const std::string item = name.ends_with('s') ? name.substr(0, name.size() - 1) : name;
  std::string content;
  for (const auto& [key, member] : value.items()) {
    content += JsonElement(value.is_object() ? key : item, member);
  }
  return "<" + name + ">" + content + "</" + name + ">";
}

std::string XmlDocument(const std::string& info) {
  return "<?xml version=\"1.0\"?>\n<info>" + info + "</info>\n";
}

// The absolute time that the streams' seconds count from.
std::string RecordingStart(const RecordingContent& recording) {
  const std::int64_t us = recording.StartUs();
  return "<recording_start>" + Element("iso8601", KCGenTime::FromMicroseconds(us).ToIso8601()) +
         Element("unix_us", std::to_string(us)) + "</recording_start>";
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
  return text;
}

// "<first>; state=<s>; third=<t>; items=<a, b>; values=<n=v, ...>; comment=<c>", every part
// there even when empty, names as the coding scheme gives them.
std::string MarkerText(const RecordingContent::NamedEvent& event) {
  std::vector<std::string> values;
  for (const auto& [name, value] : event.values) values.push_back(name + "=" + ExactNumber(value));
  return event.first + "; state=" + StateText(event.record->state) + "; third=" + event.third +
         "; items=" + Joined(event.items) + "; values=" + Joined(values) +
         "; comment=" + event.comment;
}

// The file and its chunks; every write is checked, so that a full disk stops the export.
class XdfWriter {
 public:
  explicit XdfWriter(const fs::path& file) : m_file(file), m_out(file, std::ios::binary) {
    Write("XDF:");
  }

  void Chunk(ChunkTag tag, std::string_view content) { ChunkOfParts(tag, {content}); }

  // A chunk whose content is the stream's id, then content and more.
  void StreamChunk(ChunkTag tag, std::uint32_t stream, std::string_view content,
                   std::string_view more = {}) {
    std::string id;
    PutInteger(&id, stream, 4);
    ChunkOfParts(tag, {id, content, more});
  }

  void Close() {
    m_out.close();
    CheckWritten(m_out, m_file);
  }

 private:
  // The parts written one after the other, none copied into another: a samples chunk is large.
  void ChunkOfParts(ChunkTag tag, std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string head;
    PutLength(&head, size + 2);
    PutInteger(&head, tag, 2);
    Write(head);
    for (std::string_view part : parts) Write(part);
  }

  void Write(std::string_view bytes) {
    m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    CheckWritten(m_out, m_file);
  }

  fs::path m_file;
  std::ofstream m_out;
};

// What a stream's footer says; first and last are left out while count is 0.
struct StreamTimes {
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
  std::int64_t count = 0;

  void Add(double seconds) {
    first = std::min(first, seconds);
    last = std::max(last, seconds);
    ++count;
  }
};

// A ClockOffset chunk's figures, in seconds.
struct ClockOffset {
  double collectionTime = 0;
  double value = 0;
};

// The streams' times are on the recorder's clock already: the proxy mapped each time of the
// plug-in with the offset it had measured last (applied). A reader adds a stream's offset values
// to its times (pyxdf does by default), to bring the sender's clock onto the receiver's; so the
// value is what that mapping left, not the offset measured. A moment that the plug-in's machine
// stamps t is t - offset on the recorder's clock and t - applied in the file: what remains to add
// is applied - offset; nothing for a measurement that followed no mapping (FollowsAMapping): the
// times after it are mapped with what it measured. Its collection time is the measurement's
// moment on the times' own axis.
std::vector<ClockOffset> ClockOffsetsOf(const RecordingContent& recording,
                                        const std::string& generator) {
  std::vector<ClockOffset> offsets;
  const auto startUs = static_cast<double>(recording.StartUs());
  for (const PluginClocks& clocks : recording.Report().clocks) {
    if (clocks.plugin != generator) continue;
    // In doubles: recording.json may hold any 64-bit figures.
    for (const ClockMeasurement& m : clocks.measurements) {
      const double left = static_cast<double>(m.appliedUs) - static_cast<double>(m.offsetUs);
      offsets.push_back({(static_cast<double>(m.timeUs) - startUs) / kMicrosecondsPerSecond,
                         FollowsAMapping(m) ? left / kMicrosecondsPerSecond : 0.0});
    }
  }
  return offsets;
}

void WriteClockOffsets(const std::vector<ClockOffset>& offsets, std::uint32_t id,
                       XdfWriter* writer) {
  for (const ClockOffset& offset : offsets) {
    std::string content;
    PutDouble(&content, offset.collectionTime);
    PutDouble(&content, offset.value);
    writer->StreamChunk(kClockOffset, id, content);
  }
}

// With the clock offsets listed again, for readers that take them from the footer.
std::string Footer(const StreamTimes& times, const std::vector<ClockOffset>& offsets) {
  std::string info;
  if (times.count > 0) {
    info += Element("first_timestamp", ExactNumber(times.first)) +
            Element("last_timestamp", ExactNumber(times.last));
  }
  std::string listed;
  for (const ClockOffset& offset : offsets) {
    listed += "<offset>" + Element("time", ExactNumber(offset.collectionTime)) +
              Element("value", ExactNumber(offset.value)) + "</offset>";
  }
  return XmlDocument(info + Element("sample_count", std::to_string(times.count)) +
                     "<clock_offsets>" + listed + "</clock_offsets>");
}

// The samples of a Samples chunk, with the count that goes before them.
class SamplesChunk {
 public:
  void Add(double seconds, const std::string& values) {
    std::copy(values.begin(), values.end(), AddSample(seconds, values.size()));
  }
  // A sample of bytes bytes of values, which the caller writes where this points.
  char* AddSample(double seconds, std::size_t bytes) {
    PutInteger(&m_samples, kTimestampBytes, 1);
    PutDouble(&m_samples, seconds);
    m_samples.resize(m_samples.size() + bytes);
    ++m_count;
    return m_samples.data() + (m_samples.size() - bytes);
  }
  std::int64_t Count() const { return m_count; }

  void WriteTo(XdfWriter* writer, std::uint32_t stream) {
    if (m_count == 0) return;
    std::string count;
    PutLength(&count, static_cast<std::uint64_t>(m_count));
    writer->StreamChunk(kSamples, stream, count, m_samples);
    m_samples.clear();
    m_count = 0;
  }

 private:
  std::string m_samples;
  std::int64_t m_count = 0;
};

std::string SourceId(const RecordingContent& recording, const std::string& generator) {
  for (const RecordingReport::Plugin& plugin : recording.Report().plugins) {
    if (plugin.name == generator && !plugin.clsid.empty()) return plugin.clsid;
  }
  return generator;
}

// What a StreamHeader says of its stream; channels is the XML of its <channel> elements.
struct StreamInfo {
  std::string name;
  std::string type;
  std::string sourceId;
  std::string format;
  std::size_t channelCount = 0;
  double rate = 0;
  double createdAt = 0;
  std::string channels;
  std::string quality;  // XML of the generator's figures beside the channels, if any
};

// The figures of the generator's clock when it ran on another machine; empty when not.
std::string ClockFigures(const std::string& generator, const RecordingQuality& quality) {
  std::string figures;
  for (const ClockQuality& clock : quality.clocks) {
    if (clock.plugin == generator) figures += JsonElement("clock", FiguresOf(clock));
  }
  return figures;
}

std::string StreamHeader(const RecordingContent& recording, const StreamInfo& info) {
  return XmlDocument(Element("name", info.name) + Element("type", info.type) +
                     Element("channel_count", std::to_string(info.channelCount)) +
                     Element("nominal_srate", ExactNumber(info.rate)) +
                     Element("channel_format", info.format) + Element("source_id", info.sourceId) +
                     Element("created_at", ExactNumber(info.createdAt)) + "<desc><channels>" +
                     info.channels + "</channels>" + info.quality + RecordingStart(recording) +
                     "</desc>");
}

// Its channels are of one generator: the grid groups them so.
const std::string& GeneratorOf(const SampleGrid& grid) { return grid.ChannelOf(0).generator; }

std::string NumericName(const SampleGrid& grid) {
  return GeneratorOf(grid) + " " + ExactNumber(grid.Rate()) + " Hz";
}

// Each channel with its figures as recording.json's quality names them.
std::string NumericHeader(const RecordingContent& recording, const SampleGrid& grid,
                          const RecordingQuality& quality) {
  std::string channels;
  for (std::size_t c = 0; c < grid.Columns(); ++c) {
    const RecordingContent::Channel& channel = grid.ChannelOf(c);
    const ChannelQuality* figures = QualityOf(quality, channel);
    channels +=
        "<channel>" + Element("label", channel.label) + Element("unit", channel.unit) +
        Element("type", channel.detail) + Element("file", channel.file.filename().string()) +
        (figures != nullptr ? JsonElement("quality", FiguresOf(*figures)) : "") + "</channel>";
  }
  return StreamHeader(recording, {NumericName(grid), "Data",
                                  SourceId(recording, GeneratorOf(grid)) + " " + NumericName(grid),
                                  "double64", grid.Columns(), grid.Rate(), grid.Start(), channels,
                                  ClockFigures(GeneratorOf(grid), quality)});
}

// A chunk per block of the grid; NaN where a channel has no sample or no value.
StreamTimes WriteNumericSamples(SampleGrid* grid, std::uint32_t id, XdfWriter* writer,
                                ReadFailures* failures) {
  StreamTimes times;
  SamplesChunk chunk;
  grid->ForEachBlock(failures, [&](std::int64_t first, const SampleGrid::Block& block) {
    for (std::size_t i = 0; i < block.front().size(); ++i) {
      const double seconds = grid->Time(first + static_cast<std::int64_t>(i));
      char* value = chunk.AddSample(seconds, block.size() * 8);
      for (const std::vector<KCPhysfileSample>& column : block) {
        value = PutDoubleAt(value, column[i].GetValue());
      }
      times.Add(seconds);
    }
    chunk.WriteTo(writer, id);
  });
  return times;
}

struct MarkerStream {
  std::string generator;
  std::vector<const RecordingContent::EventFile*> files;
};

std::vector<MarkerStream> MarkerStreams(const RecordingContent& recording) {
  std::vector<MarkerStream> streams;
  for (const RecordingContent::EventFile& file : recording.EventFiles()) {
    std::size_t s = 0;
    while (s < streams.size() && streams[s].generator != file.generator) ++s;
    if (s == streams.size()) streams.push_back({file.generator, {}});
    streams[s].files.push_back(&file);
  }
  return streams;
}

// With the figures of each of its generator's event files.
std::string MarkerHeader(const RecordingContent& recording, const MarkerStream& stream,
                         const RecordingQuality& quality) {
  std::string figures;
  for (const EventQuality& events : quality.events) {
    if (events.generator == stream.generator) figures += JsonElement("quality", FiguresOf(events));
  }
  return StreamHeader(
      recording,
      {stream.generator, "Markers", SourceId(recording, stream.generator), "string", 1, 0,
       stream.files.front()->offset, "<channel>" + Element("label", "Events") + "</channel>",
       figures + ClockFigures(stream.generator, quality)});
}

StreamTimes WriteMarkers(const MarkerStream& stream, std::uint32_t id, XdfWriter* writer,
                         ReadFailures* failures) {
  StreamTimes times;
  SamplesChunk chunk;
  std::string value;
  for (const RecordingContent::EventFile* file : stream.files) {
    // Events read before a damaged record are kept.
    failures->Try([&] {
      RecordingContent::ForEachEvent(*file, [&](const RecordingContent::NamedEvent& event) {
        const std::string text = MarkerText(event);
        value.clear();
        PutLength(&value, text.size());
        chunk.Add(event.seconds, value + text);
        times.Add(event.seconds);
        if (chunk.Count() == kMarkersPerChunk) chunk.WriteTo(writer, id);
      });
    });
  }
  chunk.WriteTo(writer, id);
  return times;
}

std::string FileHeader(const RecordingContent& recording) {
  return XmlDocument(
      Element("version", "1.0") +
      Element("datetime", KCGenTime::FromMicroseconds(recording.StartUs()).ToIso8601()) +
      RecordingStart(recording));
}

}  // namespace

void ExportXdf(RecordingContent& recording, const fs::path& path, ReadFailures* failures) {
  std::vector<SampleGrid> numeric =
      SampleGrid::Make(recording, SampleGrid::Grouping::kGeneratorAndRate, failures);
  const std::vector<MarkerStream> markers = MarkerStreams(recording);
  const RecordingQuality quality = QualityForExport(recording);
  StagedFiles staged(StagedFiles::MissingFolders::kRefuse);
  XdfWriter writer(staged.Stage(path));
  writer.Chunk(kFileHeader, FileHeader(recording));
  // Stream ids count from 1: the numeric streams, then the marker streams.
  const auto idOf = [](std::size_t index) { return static_cast<std::uint32_t>(index + 1); };
  for (std::size_t s = 0; s < numeric.size(); ++s) {
    writer.StreamChunk(kStreamHeader, idOf(s), NumericHeader(recording, numeric[s], quality));
  }
  for (std::size_t m = 0; m < markers.size(); ++m) {
    writer.StreamChunk(kStreamHeader, idOf(numeric.size() + m),
                       MarkerHeader(recording, markers[m], quality));
  }
  std::vector<StreamTimes> times;
  std::vector<std::vector<ClockOffset>> offsets;
  for (std::size_t s = 0; s < numeric.size(); ++s) {
    times.push_back(WriteNumericSamples(&numeric[s], idOf(s), &writer, failures));
    offsets.push_back(ClockOffsetsOf(recording, GeneratorOf(numeric[s])));
  }
  for (std::size_t m = 0; m < markers.size(); ++m) {
    times.push_back(WriteMarkers(markers[m], idOf(numeric.size() + m), &writer, failures));
    offsets.push_back(ClockOffsetsOf(recording, markers[m].generator));
  }
  for (std::size_t t = 0; t < times.size(); ++t) {
    WriteClockOffsets(offsets[t], idOf(t), &writer);
    writer.StreamChunk(kStreamFooter, idOf(t), Footer(times[t], offsets[t]));
  }
  writer.Close();
  staged.Commit();
}

}  // namespace lumplg
