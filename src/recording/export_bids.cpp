#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>

#include "recording/event_table.h"
#include "recording/export_formats.h"
#include "recording/export_quality.h"
#include "recording/sample_grid.h"
#include "recording/staged_files.h"

namespace lumplg {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBidsVersion = "1.9.0";
// participants.tsv is read whole to add a subject; a list of people is never this long.
constexpr std::uintmax_t kMostParticipantsBytes = 16 << 20;

// Labels become parts of paths and names, where BIDS allows letters and digits only.
void CheckLabel(const std::string& option, const std::string& label) {
  const auto alphanumeric = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  if (label.empty() || !std::all_of(label.begin(), label.end(), alphanumeric)) {
    throw RecordingError(option + " takes a BIDS label: letters and digits only (A-Z, a-z, 0-9)");
  }
}

// A TSV cell has no quoting: tabs and line ends in a text would split it. n/a is the missing
// value, so a text that reads n/a, after any backslashes, gets one backslash more.
std::string TsvText(std::string text) {
  if (text.empty()) return "n/a";
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  const std::size_t backslashes = text.find_first_not_of('\\');
  if (backslashes != std::string::npos &&
      text.compare(backslashes, std::string::npos, "n/a") == 0) {
    text.insert(0, 1, '\\');
  }
  return text;
}

// BIDS has no NaN: a NaN value is as missing as a value-less sample.
std::string TsvNumber(const KCPhysfileSample& sample) {
  return std::isnan(sample.GetValue()) ? "n/a" : ExactNumber(sample.GetValue());
}

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  out.close();
  CheckWritten(out, file);
}

void WriteJson(const fs::path& file, const json& content) {
  WriteText(file, content.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

// A gzip file written through the C++ stream, which opens any path the system can name. The
// tables end their lines with \n, so the header names Unix as the system on every platform, and
// the same export is the same bytes everywhere.
class GzipFile {
 public:
  explicit GzipFile(const fs::path& file) : m_file(file), m_out(file, std::ios::binary) {
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemoryLevel = 8;  // zlib's own default
    CheckWritten(m_out, file);
    if (deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw RecordingError("cannot write " + file.string() + ": zlib cannot start");
    }
    m_header.os = 3;
    deflateSetHeader(&m_stream, &m_header);
  }
  ~GzipFile() { deflateEnd(&m_stream); }
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  void Write(const std::string& text) { Deflate(text, Z_NO_FLUSH); }
  void Close() {
    Deflate({}, Z_FINISH);
    m_out.close();
    CheckWritten(m_out, m_file);
  }

 private:
  void Deflate(std::string_view text, int flush) {
    std::array<unsigned char, 1 << 16> buffer;
    // zlib does not write through next_in.
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    m_stream.avail_in = static_cast<uInt>(text.size());
    do {
      m_stream.next_out = buffer.data();
      m_stream.avail_out = static_cast<uInt>(buffer.size());
      if (deflate(&m_stream, flush) == Z_STREAM_ERROR) {
        throw RecordingError("cannot write " + m_file.string());
      }
      m_out.write(reinterpret_cast<const char*>(buffer.data()),
                  static_cast<std::streamsize>(buffer.size() - m_stream.avail_out));
    } while (m_stream.avail_out == 0);
    CheckWritten(m_out, m_file);
  }

  fs::path m_file;
  std::ofstream m_out;
  z_stream m_stream{};
  gz_header m_header{};
};

// As paths: a name through std::string would not come back the same on Windows.
fs::path WithSuffix(fs::path path, const std::string& suffix) { return path += suffix; }

struct Run {
  fs::path folder;     // of the data type, within the dataset
  std::string prefix;  // sub-<S>[_ses-<N>]_task-<T>[_run-<R>]
};

Run RunOf(const BidsEntities& entities, int number) {
  Run run{fs::path("sub-" + entities.subject), "sub-" + entities.subject};
  if (!entities.session.empty()) {
    run.folder /= "ses-" + entities.session;
    run.prefix += "_ses-" + entities.session;
  }
  run.folder /= "beh";
  run.prefix += "_task-" + entities.task;
  if (number > 0) run.prefix += "_run-" + std::to_string(number);
  return run;
}

// The runs of the subject, session and task that the dataset holds files of: a file set
// without a run number is run 1, as BIDS leaves the number out only where there is one run.
std::set<std::int64_t> RunsTaken(const fs::path& root, const BidsEntities& entities) {
  const Run run = RunOf(entities, 0);
  const std::string start = run.prefix + "_";
  std::set<std::int64_t> taken;
  std::error_code error;
  for (fs::directory_iterator entry(root / run.folder, error), end; !error && entry != end;
       entry.increment(error)) {
    // As UTF-8, which any name can be; the labels are plain ASCII.
    const std::u8string name = entry->path().filename().u8string();
    const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    if (!text.starts_with(start)) continue;
    const std::string_view rest = text.substr(start.size());
    if (!rest.starts_with("run-")) {
      taken.insert(1);
      continue;
    }
    std::int64_t number = 0;
    const auto [last, failed] = std::from_chars(rest.data() + 4, rest.data() + rest.size(), number);
    if (failed == std::errc() && last != rest.data() + rest.size() && *last == '_') {
      taken.insert(number);
    }
  }
  return taken;
}

// The run that the export writes: the one asked for, which must be free; else none while the
// subject's task has no run in the dataset, and else the one after the highest.
int ChooseRun(const fs::path& root, const BidsEntities& entities) {
  const std::set<std::int64_t> taken = RunsTaken(root, entities);
  if (entities.run > 0) {
    if (taken.contains(entities.run)) {
      throw RecordingError(root.string() + " holds run " + std::to_string(entities.run) + " of " +
                           RunOf(entities, 0).prefix +
                           " already (files without a run number are run 1): nothing was written; "
                           "--run takes a free number, or leave it out for the next free one");
    }
    return entities.run;
  }
  if (taken.empty()) return 0;
  if (*taken.rbegin() >= std::numeric_limits<int>::max()) {
    throw RecordingError(root.string() + " holds no free run after run " +
                         std::to_string(*taken.rbegin()) + " of " + RunOf(entities, 0).prefix);
  }
  return static_cast<int>(*taken.rbegin() + 1);
}

// A column of texts, where n/a stands for none.
json TextColumn(const std::string& description) {
  return {{"Description", description + "; n/a when there is none. A text that is n/a itself, "
                                        "after any backslashes, is written with one backslash "
                                        "more (\\n/a for n/a)"}};
}

json EventColumns() {
  return {
      {"onset",
       {{"Description", "Time of the event from the start of the recording"}, {"Units", "s"}}},
      {"duration",
       {{"Description",
         "For the start of a state, the time until its end (the next end after it of the same "
         "generator with the same first and third name); n/a when the end never came. 0 for the "
         "others"},
        {"Units", "s"}}},
      {"trial_type", TextColumn("The event's first name")},
      {"state",
       {{"Description", "What the event marks"},
        {"Levels",
         {{"point", "A moment"},
          {"start", "The start of a state"},
          {"end", "The end of a state; its extent is on its start's row"},
          {"none", "A kind of event that the recording does not know"}}}}},
      {"third", TextColumn("The event's third name")},
      {"items", TextColumn("The event's items, separated by \" | \"")},
      {"values", TextColumn("The event's valued items as name=value, separated by \" | \"")},
      {"comment", TextColumn("The event's comment")},
      {"generator", TextColumn("The plug-in that delivered the event")},
  };
}

void WriteEvents(RecordingContent& recording, const fs::path& file, ReadFailures* failures) {
  std::ofstream out(file, std::ios::binary);
  out << "onset\tduration\ttrial_type\tstate\tthird\titems\tvalues\tcomment\tgenerator\n";
  ForEachEventByTime(recording, failures, [&](const TimedEvent& event) {
    out << MicrosecondsText(event.us) << "\t"
        << (event.durationUs ? MicrosecondsText(*event.durationUs) : "n/a") << "\t"
        << TsvText(event.first) << "\t" << StateText(event.state) << "\t" << TsvText(event.third)
        << "\t" << TsvText(ItemsText(event)) << "\t" << TsvText(ValuesText(event)) << "\t"
        << TsvText(event.comment) << "\t" << TsvText(event.generator) << "\n";
    CheckWritten(out, file);
  });
  out.close();
  CheckWritten(out, file);
}

void WritePhysio(SampleGrid& grid, const fs::path& file, ReadFailures* failures) {
  GzipFile out(file);
  grid.ForEachBlock(failures, [&](std::int64_t, const SampleGrid::Block& block) {
    std::string rows;
    for (std::size_t i = 0; i < block.front().size(); ++i) {
      for (std::size_t c = 0; c < block.size(); ++c) {
        rows += (c == 0 ? "" : "\t") + TsvNumber(block[c][i]);
      }
      rows += "\n";
    }
    out.Write(rows);
  });
  out.Close();
}

// Each column with its channel's figures as recording.json's quality names them, and those of its
// plug-in's clock when that ran on another machine.
json PhysioSidecar(const SampleGrid& grid, const RecordingQuality& quality) {
  json sidecar = {{"SamplingFrequency", grid.Rate()},
                  {"StartTime", grid.Start()},
                  {"Columns", grid.ColumnNames()}};
  const std::vector<std::string> names = grid.ColumnNames();
  for (std::size_t c = 0; c < names.size(); ++c) {
    const RecordingContent::Channel& channel = grid.ChannelOf(c);
    json& column = sidecar[names[c]];
    column["Description"] = channel.label + (channel.detail.empty() ? "" : ", " + channel.detail) +
                            " from " + channel.generator + " (" + channel.file.filename().string() +
                            ")";
    if (!channel.unit.empty()) column["Units"] = channel.unit;
    if (const ChannelQuality* figures = QualityOf(quality, channel)) {
      column["Quality"] = FiguresOf(*figures);
    }
    for (const ClockQuality& clock : quality.clocks) {
      if (clock.plugin == channel.generator) column["Clock"] = FiguresOf(clock);
    }
  }
  return sidecar;
}

std::string ReadSmallText(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error || size > kMostParticipantsBytes) throw RecordingError("cannot read " + file.string());
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw RecordingError("cannot read " + file.string());
  return text.str();
}

// The participants of an existing dataset keep their columns; a new one has n/a in each.
void WriteParticipants(const fs::path& root, const std::string& subject, StagedFiles* files) {
  const fs::path file = root / "participants.tsv";
  const std::string participant = "sub-" + subject;
  std::error_code error;
  if (!fs::exists(file, error)) {
    return WriteText(files->Stage(file), "participant_id\n" + participant + "\n");
  }
  std::string text = ReadSmallText(file);
  std::istringstream lines(text);
  std::string line;
  std::size_t columns = 0;
  while (std::getline(lines, line)) {
    if (columns == 0) columns = 1 + std::count(line.begin(), line.end(), '\t');
    if (line.substr(0, line.find('\t')) == participant) return;
  }
  if (!text.empty() && text.back() != '\n') text += "\n";
  text += participant;
  for (std::size_t c = 1; c < columns; ++c) text += "\tn/a";
  WriteText(files->Stage(file), text + "\n");
}

void WriteDatasetFiles(const RecordingContent& recording, const fs::path& root,
                       const BidsEntities& entities, StagedFiles* files) {
  std::error_code error;
  const std::string recordingName = fs::absolute(recording.Folder()).filename().string();
  if (!fs::exists(root / "dataset_description.json", error)) {
    WriteJson(files->Stage(root / "dataset_description.json"),
              {{"Name", "Recording " + recordingName},
               {"BIDSVersion", kBidsVersion},
               {"DatasetType", "raw"},
               {"GeneratedBy",
                {{{"Name", "lumplg"},
                  {"Description", "lumplg export --format bids of a recording folder"}}}}});
  }
  if (!fs::exists(root / "README", error)) {
    WriteText(files->Stage(root / "README"),
              "Behavioural observations and physiological signals of the recording " +
                  recordingName +
                  ", written by lumplg export.\n\n"
                  "Each run has an events table (onset and duration in seconds from the start "
                  "of the recording, the names of each event's elements) and one physiological "
                  "table per sample rate, with its columns named in the sidecar.\n");
  }
  WriteParticipants(root, entities.subject, files);
  if (!fs::exists(root / "participants.json", error)) {
    WriteJson(files->Stage(root / "participants.json"),
              {{"participant_id", {{"Description", "The subject's label"}}}});
  }
}

void WriteDataset(RecordingContent& recording, const fs::path& root, const BidsEntities& entities,
                  int number, StagedFiles* files, ReadFailures* failures) {
  WriteDatasetFiles(recording, root, entities, files);
  const Run run = RunOf(entities, number);
  const fs::path events = root / run.folder / (run.prefix + "_events");
  WriteEvents(recording, files->Stage(WithSuffix(events, ".tsv")), failures);
  WriteJson(files->Stage(WithSuffix(events, ".json")), EventColumns());
  const RecordingQuality quality = QualityForExport(recording);
  for (SampleGrid& grid : SampleGrid::Make(recording, SampleGrid::Grouping::kRate, failures)) {
    std::string rate = grid.RateText();
    std::replace(rate.begin(), rate.end(), '.', 'p');
    const fs::path physio = root / run.folder / (run.prefix + "_recording-" + rate + "Hz_physio");
    WritePhysio(grid, files->Stage(WithSuffix(physio, ".tsv.gz")), failures);
    WriteJson(files->Stage(WithSuffix(physio, ".json")), PhysioSidecar(grid, quality));
  }
}

}  // namespace

std::string ExportBids(RecordingContent& recording, const fs::path& path,
                       const BidsEntities& entities, ReadFailures* failures) {
  CheckLabel("--subject", entities.subject);
  CheckLabel("--task", entities.task);
  if (!entities.session.empty()) CheckLabel("--session", entities.session);
  const fs::path target = path.has_filename() ? path : path.parent_path();
  StagedFiles files(StagedFiles::MissingFolders::kMake);
  std::error_code error;
  if (!fs::exists(target, error)) {
    // A new dataset appears whole or not at all.
    WriteDataset(recording, files.StageFolder(target), entities, entities.run, &files, failures);
    files.Commit();
    return {};
  }
  if (!fs::is_directory(target, error)) throw RecordingError(target.string() + " is no folder");
  if (!fs::is_empty(target, error) &&
      !fs::is_regular_file(target / "dataset_description.json", error)) {
    throw RecordingError(
        target.string() +
        " is neither empty nor a BIDS dataset (it has no dataset_description.json)");
  }
  const int run = ChooseRun(target, entities);
  WriteDataset(recording, target, entities, run, &files, failures);
  files.Commit();
  if (run == entities.run) return {};
  return target.string() + " holds " + RunOf(entities, 0).prefix +
         " already: this recording is run " + std::to_string(run) + " (--run chooses another)";
}

}  // namespace lumplg
