// lumplg show / export: what a recording produced, for people and for other programs.
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "quality_table.h"
#include "recording/event_table.h"
#include "recording/export_formats.h"
#include "recording/recording_files.h"
#include "recording/recording_folder.h"
#include "recording/recording_quality.h"
#include "recording/recording_report.h"
#include "terminal.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;

// Bounds both what ShowEvents keeps in memory and what it prints of a long file.
constexpr std::size_t kEventsShown = 20;

// Keeps at most ten significant digits: 0.25 stays "0.25", and 123456789012 becomes
// "1.23456789e+11". NaN is spelled here because a stream may write it in another case or with a
// sign.
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  std::ostringstream text;
  text << std::setprecision(10) << value;
  return text.str();
}

// Items 3 and 7 joined by ';' give "3;7"; ids and ';' need no quoting inside a CSV column.
std::string ItemList(const ZRSEvent::Event& event, char separator) {
  std::string text;
  for (std::int32_t id : event.details.itemElements) {
    text += (text.empty() ? "" : std::string(1, separator)) + std::to_string(id);
  }
  return text;
}

// Value 0.5 for element 3 and 12 for element 7 give "3=0.5;7=12" with ';' as separator.
std::string ValueList(const ZRSEvent::Event& event, char separator) {
  std::string text;
  for (const auto& [id, value] : event.details.itemValues) {
    text +=
        (text.empty() ? "" : std::string(1, separator)) + std::to_string(id) + "=" + Number(value);
  }
  return text;
}

// "Walk [2]", or the id alone where the names lack it.
std::string Labelled(const std::map<std::int32_t, std::string>& names, std::int32_t id) {
  // Uses find, as the map is const and a missing id is an ordinary case.
  const auto name = names.find(id);
  return name == names.end() ? std::to_string(id) : name->second + " [" + std::to_string(id) + "]";
}

std::string LabelledItems(const ZRSEvent::Event& event, const ElementNames& names) {
  std::string text;
  for (std::int32_t id : event.details.itemElements) {
    text += (text.empty() ? "" : ", ") + Labelled(names.items, id);
  }
  return text;
}

std::string LabelledValues(const ZRSEvent::Event& event, const ElementNames& names) {
  std::string text;
  for (const auto& [id, value] : event.details.itemValues) {
    text += (text.empty() ? "" : ", ") + Labelled(names.items, id) + "=" + Number(value);
  }
  return text;
}

// The name of an element, empty where the names lack it.
std::string NameOf(const std::map<std::int32_t, std::string>& names, std::int32_t id) {
  const auto name = names.find(id);
  return name == names.end() ? std::string() : name->second;
}

// The names of the elements, joined by ';' as ItemList and ValueList join their ids.
std::string NameList(const std::vector<std::int32_t>& ids,
                     const std::map<std::int32_t, std::string>& names) {
  std::string text;
  // The separator depends on the position, not on whether the text is still empty, so an element
  // without a name keeps its place: with 7 unnamed, the ids 3, 7 and 9 may give "Walk;;Run".
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i == 0 ? "" : ";") + NameOf(names, ids[i]);
  return text;
}

// Keeps the order of itemValues, so that the names NameList makes from these ids line up with the
// entries of ValueList.
std::vector<std::int32_t> ValueElements(const ZRSEvent::Event& event) {
  std::vector<std::int32_t> ids;
  for (const auto& value : event.details.itemValues) ids.push_back(value.first);
  return ids;
}

// One line of show: what plug-ins named and files hold reaches the terminal without control
// characters, as the recording's summary does.
void PrintLine(const std::string& text) { std::cout << PrintableText(text) << "\n"; }

// A file shown or exported on its own takes the names of its folder's recording.json when it
// carries none.
ElementNames FolderNames(const fs::path& file, ReadFailures* failures) {
  // A bare "a.zrs" has no parent path; its folder is then the working directory.
  return ReadRecordingReport(file.has_parent_path() ? file.parent_path() : fs::path("."), failures)
      .names;
}

// reportNames is a function, not a map, so that the folder's recording.json need not be read
// before it is known whether the event file brings its own names.
void ShowEvents(const fs::path& file, const std::function<ElementNames()>& reportNames) {
  const auto events = OpenEventFile(file);
  const ElementNames names = EventFileNames(*events, reportNames);
  // The first few are shown, and the rest counted, once the whole file has been read.
  std::vector<ZRSEvent::Event> shown;
  std::uint64_t count = 0;
  ForEachEvent(*events, file, [&](const ZRSEvent::Event& event) {
    // Only the first events are copied, but every one is counted, so memory stays bounded however
    // long the file is.
    if (shown.size() < kEventsShown) shown.push_back(event);
    ++count;
  });
  PrintLine(file.filename().string() + ": event-data file");
  PrintLine("  start:    " + events->GetStartTime().ToIso8601());
  PrintLine("  duration: " + Number(events->GetDuration().GetMicroseconds() / 1e6) + " s");
  PrintLine("  events:   " + std::to_string(count));
  for (const ZRSEvent::Event& event : shown) {
    std::ostringstream line;
    line << "  " << std::fixed << std::setprecision(3) << std::setw(9)
         << event.timeOffset.GetMicroseconds() / 1e6 << " s  " << std::setw(5)
         << StateText(event.state) << "  first " << Labelled(names.first, event.firstElement)
         << "  third " << Labelled(names.third, event.details.thirdElement);
    // Items, values and the comment are left out of the line when the event has none, while the
    // first and third elements are printed for each event.
    if (!event.details.itemElements.empty()) line << "  items " << LabelledItems(event, names);
    if (!event.details.itemValues.empty()) line << "  values " << LabelledValues(event, names);
    if (!event.comment.empty()) line << "  \"" << Utf8(event.comment) << "\"";
    PrintLine(line.str());
  }
  // With 25 events, 20 lines are printed and this one says "... 5 more"; with exactly 20 it is
  // left out.
  if (count > kEventsShown) PrintLine("  ... " + std::to_string(count - kEventsShown) + " more");
}

void ShowSamples(const fs::path& file) {
  const auto data = OpenDataFile(file);
  std::int64_t valueless = 0;
  // The bounds start the wrong way round, so that the first real value replaces both and low <=
  // high holds only once a value was seen.
  double low = INFINITY;
  double high = -INFINITY;
  ForEachSamplePiece(*data, file, [&](std::int64_t, const std::vector<KCPhysfileSample>& piece) {
    for (const KCPhysfileSample& sample : piece) {
      // A sample without a value is counted and GetValue is not asked for it. A NaN is a value
      // here: it is not counted as value-less, but it is kept out of the range.
      if (!sample.HasValue()) {
        ++valueless;
      } else if (!std::isnan(sample.GetValue())) {
        low = std::min(low, sample.GetValue());
        high = std::max(high, sample.GetValue());
      }
    }
  });
  // Only filled because GetSampleInterval needs a place for it; its return value is what the rate
  // line uses.
  double interval = 0;
  PrintLine(file.filename().string() + ": physiological-data file" +
            (data->IsNeverSaved() ? " (never saved; samples recovered)" : ""));
  PrintLine("  fields:  " + Utf8(data->GetField(KCPhyPhysfile::eFieldFirstText)) + " | " +
            Utf8(data->GetField(KCPhyPhysfile::eFieldSecondText)) + " | " +
            Utf8(data->GetField(KCPhyPhysfile::eFieldThirdText)));
  PrintLine("  start:   " + data->GetStartDateTime().ToIso8601());
  PrintLine("  end:     " + data->GetEndDateTime().ToIso8601());
  PrintLine("  rate:    " + Number(data->GetSampleRate()) + " Hz" +
            (data->GetSampleInterval(&interval) ? "" : " (no usable sample interval)"));
  PrintLine("  samples: " + std::to_string(data->GetNrOfSamples()) + " (" +
            std::to_string(valueless) + " value-less)");
  // A file with no samples, or with none but value-less and NaN ones, gets no range line.
  if (low <= high) PrintLine("  range:   " + Number(low) + " .. " + Number(high));
}

// What recording.json says of the recording, and whether it still needs recovering; gives the
// names of its coding scheme.
ElementNames ShowReport(const fs::path& folder, ReadFailures* failures) {
  const RecordingReport report = ReadRecordingReport(folder, failures);
  // With no report there are no names either: the events are then shown with their ids, unless
  // their file carries names.
  if (!report.found) return {};
  PrintLine(folder.string() + ": recording from " + report.start.value_or("?") + " to " +
            report.stop.value_or("?"));
  // The state alone does not tell a running recording from one that was cut off, as both say
  // "recording"; IsRecordingLive decides between them, so this test must come first.
  if (report.state == kStateRecording && IsRecordingLive(folder)) {
    PrintLine("  " + folder.string() + " is being recorded");
  } else if (report.state == kStateRecording) {
    // Added to the failures instead of thrown, so that the problems, outages and plug-ins below
    // are still printed.
    failures->Add(NotFinishedMessage(folder));
  } else if (report.state == kStateIncomplete || report.state == kStateRecovered) {
    PrintLine("  state: " + report.state);
  }
  for (const std::string& problem : report.problems) PrintLine("  problem: " + problem);
  for (const RecordingReport::Outage& outage : report.outages) {
    PrintLine("  outage: " + outage.plugin + " " + outage.clsid + " at " + outage.time + ": " +
              outage.cause);
  }
  for (const RecordingReport::Plugin& plugin : report.plugins) {
    PrintLine("  " + plugin.kind + "  " + plugin.name + "  " + plugin.clsid);
    for (const std::string& problem : plugin.problems) PrintLine("    problem: " + problem);
  }
  return report.names;
}

// Every file that can be read is shown; each one that cannot is told, and the command fails.
void ShowFolder(const fs::path& folder) {
  const std::vector<fs::path> eventFiles = FilesIn(folder, ".zrs");
  const std::vector<fs::path> dataFiles = FilesIn(folder, ".pbi");
  // With an error_code, exists gives false instead of throwing. The folder is refused only when
  // all three kinds of file are absent; a recording.json alone is enough to go on.
  std::error_code error;
  if (eventFiles.empty() && dataFiles.empty() && !fs::exists(ReportPath(folder), error)) {
    throw CommandError(folder.string() +
                       " holds no recording: no recording.json, .zrs or .pbi file in it");
  }
  ReadFailures failures(TellReadFailure);
  // What cannot be read is told once, below, file by file.
  ReadFailures untold;
  // The table gets a ReadFailures of its own, so that a failure in it neither stops the files
  // below from being shown nor adds to what failures.Finish sees.
  untold.Try([&] { PrintQualityTable(folder.string(), ComputeQuality(folder, &untold)); });
  // Must come before the event files, which fall back on these names; reading the report once here
  // saves reading it again for each file.
  const ElementNames names = ShowReport(folder, &failures);
  for (const fs::path& file : eventFiles) {
    // Each file has its own Try, so that one unreadable file does not keep the next from being
    // shown.
    failures.Try([&] { ShowEvents(file, [&names] { return names; }); });
  }
  for (const fs::path& file : dataFiles) failures.Try([&] { ShowSamples(file); });
  // Comes last, when everything readable has been printed, because it may end the command with a
  // failure.
  failures.Finish();
}

void Show(const std::string& name) {
  const fs::path path = PathFromUtf8(name);
  std::error_code error;
  // A folder is recognised before any extension is looked at, so one named "run.zrs" is still
  // shown as a folder. An error in the test counts as no folder.
  if (fs::is_directory(path, error)) return ShowFolder(path);
  if (path.extension() == ".zrs") {
    // The names may come from recording.json, whose read failures are gathered here and settled
    // after the events are shown.
    ReadFailures failures(TellReadFailure);
    ShowEvents(path, [&] { return FolderNames(path, &failures); });
    return failures.Finish();
  }
  if (path.extension() == ".pbi") return ShowSamples(path);
  // Reached only for other extensions: it tells a path that is not there from a file of the wrong
  // kind. A missing .zrs or .pbi has already gone to its reader.
  if (!fs::exists(path, error)) throw CommandError("cannot read " + name);
  throw CommandError(name + " is no .zrs file, .pbi file or recording folder");
}

// A reader of the output that went away, or a full disk, ends an export instead of letting it
// read on.
void CheckOutput() {
  // A stream keeps its failed state, so one check covers all writes before it, and callers need
  // not test each of them.
  if (!std::cout) throw CommandError("cannot write the output");
}

// Without a usable sample interval the samples have no time: the column stays empty.
void ExportSamples(const fs::path& file) {
  const auto data = OpenDataFile(file);
  double interval = 0;
  // Without an interval the export still goes on, as the values are of use without their times.
  const bool timed = data->GetSampleInterval(&interval);
  if (!timed) {
    // Goes to stderr, so that the CSV on stdout holds nothing but its header and rows.
    std::cerr << "lumplg: " << file.string() << ": no usable sample rate ("
              << Number(data->GetSampleRate()) << " Hz); time_us is left empty\n";
  }
  std::cout << "time_us,value\n" << std::setprecision(17);
  // Prints one row per sample. A value-less sample keeps its row with an empty second column, such
  // as "6000,", so that row numbers still match sample numbers.
  const auto print = [&](std::int64_t first, const std::vector<KCPhysfileSample>& piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      // The time comes from the sample's number in the whole file, not from adding up intervals,
      // so rounding errors do not grow: at 500 Hz, sample 3 gives 3 * 0.002 * 1e6 = 6000 us.
      const auto k = static_cast<double>(first + static_cast<std::int64_t>(i));
      // GetSampleInterval keeps every sample's time within a signed 64-bit count.
      if (timed) std::cout << std::llround(k * interval * 1e6);
      std::cout << ",";
      if (piece[i].HasValue()) std::cout << Number(piece[i].GetValue());
      std::cout << "\n";
    }
    // Checked once per piece, which ends a long export soon enough without a test for each sample.
    CheckOutput();
  };
  ForEachSamplePiece(*data, file, print);
  // Buffered output may fail only when it is written out, so the flush must come before the last
  // check.
  std::cout.flush();
  CheckOutput();
}

// The names come after the columns that were there before them, so that readers by position
// still find theirs; a name the file and recording.json lack is empty.
void ExportEvents(const fs::path& file) {
  const auto events = OpenEventFile(file);
  ReadFailures failures(TellReadFailure);
  // The names are fetched before the header is printed, and a recording.json that cannot be read
  // is noted in failures instead of withholding the events.
  const ElementNames names = EventFileNames(*events, [&] { return FolderNames(file, &failures); });
  std::cout << "seq,time_offset_us,state,first_element,third_element,items,values,comment,"
               "first_name,third_name,item_names,value_names\n";
  // Numbers the rows from 0 in the order they are read; it is not taken from the event.
  std::uint64_t seq = 0;
  ForEachEvent(*events, file, [&](const ZRSEvent::Event& event) {
    // The state is written as its number, where show writes it as text. Only the comment and the
    // names pass through CsvText, as they are free text that may hold commas or quotes; the other
    // columns are made of numbers, '=' and ';'.
    std::cout << seq++ << "," << event.timeOffset.GetMicroseconds() << ","
              << static_cast<int>(event.state) << "," << event.firstElement << ","
              << event.details.thirdElement << "," << ItemList(event, ';') << ","
              << ValueList(event, ';') << "," << CsvText(Utf8(event.comment)) << ","
              << CsvText(NameOf(names.first, event.firstElement)) << ","
              << CsvText(NameOf(names.third, event.details.thirdElement)) << ","
              << CsvText(NameList(event.details.itemElements, names.items)) << ","
              << CsvText(NameList(ValueElements(event), names.items)) << "\n";
    CheckOutput();
  });
  std::cout.flush();
  CheckOutput();
  // Called after the last row is out, so that a failure to read the names does not cut the table
  // short.
  failures.Finish();
}

// The export options as the command line gave them. An empty text means that the option was left
// out, and so does run 0, since --run takes only 1 and above.
struct ExportRequest {
  std::string name;
  std::string format;
  std::string output;
  BidsEntities bids;
};

// A folder goes to a file (or a dataset) in the format asked for; a single file is printed as
// CSV, as before.
// What the command line leaves out, the labels the recording was made with give.
BidsEntities WithRecordedLabels(BidsEntities entities, const RecordingLabels& labels) {
  // Each label is filled in by itself: with --subject 02 and recorded labels of subject 01 and
  // task rest, the result is subject 02 and task rest.
  if (entities.subject.empty()) entities.subject = labels.subject;
  if (entities.task.empty()) entities.task = labels.task;
  if (entities.session.empty()) entities.session = labels.session;
  return entities;
}

// Checks the request from the cheapest test to the dearest: first what the options alone decide,
// then what needs the recording opened, and last whether the output would hit the recording. Only
// then does an exporter run.
void Export(const ExportRequest& request) {
  const fs::path path = PathFromUtf8(request.name);
  std::error_code error;
  if (!fs::is_directory(path, error)) {
    // A single file has only the CSV form, so "csv" may be named or left out, and other formats
    // are refused instead of ignored.
    if (!request.format.empty() && request.format != "csv") {
      throw CommandError("--format " + request.format + " exports a recording folder, not " +
                         request.name);
    }
    if (path.extension() == ".pbi") return ExportSamples(path);
    if (path.extension() == ".zrs") return ExportEvents(path);
    throw CommandError(request.name + " is no .zrs file, .pbi file or recording folder");
  }
  if (request.format.empty() || request.output.empty()) {
    throw CommandError("a recording folder is exported with --format and -o");
  }
  // Refused instead of ignored, so that nobody believes the other formats carry a run number.
  if (request.format != "bids" && request.bids.run != 0) {
    throw CommandError("--run numbers a run of --format bids");
  }
  ReadFailures failures(TellReadFailure);
  // Opened before the BIDS labels are checked, because its report may supply the missing ones.
  RecordingContent recording(path, &failures);
  const BidsEntities bids = WithRecordedLabels(request.bids, recording.Report().labels);
  // Tested after the recorded labels were merged in, so either source will do. The session may
  // stay empty.
  if (request.format == "bids" && (bids.subject.empty() || bids.task.empty())) {
    throw CommandError(
        "--format bids needs --subject and --task, unless recording.json's labels name them");
  }
  const fs::path output = PathFromUtf8(request.output);
  // Must come before any exporter runs, as these may create or overwrite the output.
  RefuseRecordingFileAsOutput(path, output);
  if (request.format == "edf" || request.format == "bdf") {
    ExportEdf(recording, output, request.format == "bdf", &failures);
  } else if (request.format == "xdf") {
    ExportXdf(recording, output, &failures);
  } else if (request.format == "bids") {
    const std::string note = ExportBids(recording, output, bids, &failures);
    if (!note.empty()) std::cout << note << "\n";
  } else {
    // Only "csv" is left here: the option's IsMember check lets no other name through, and an
    // empty format was refused above.
    ExportCsvFolder(recording, output, &failures);
  }
  // Printed before Finish, so that the user learns of the output even when parts of the recording
  // could not be read and the command then fails.
  std::cout << "Wrote " << output.string() << "\n";
  failures.Finish();
}

}  // namespace

// Only declares the commands; Show and Export run from the callbacks, when the command line is
// parsed.
void AddFileCommands(CLI::App& app) {
  CLI::App* show = app.add_subcommand("show", "Summarise a .zrs file, a .pbi file or a recording");
  // Shared with the callback, because CLI11 writes the parsed value through this reference after
  // the function has returned; a local string would be gone by then.
  auto showName = std::make_shared<std::string>();
  show->add_option("FILE", *showName, "A .zrs file, a .pbi file or a recording folder")->required();
  AddRegistryOption(*show);
  show->callback([showName] { Show(*showName); });

  CLI::App* exporter = app.add_subcommand(
      "export",
      "Write a recording folder as EDF+, BDF+, XDF, a BIDS dataset or CSV tables (--format, -o); "
      "or print one file as CSV: time_us,value for a .pbi (value empty where it is missing; time "
      "since the file's start, empty without a usable sample rate), one row per event for a .zrs");
  // Held by a shared pointer for the same reason as showName: the options below keep references
  // into it, and the callback's copy of the pointer keeps it alive.
  auto request = std::make_shared<ExportRequest>();
  exporter->add_option("PATH", request->name, "A recording folder, a .zrs file or a .pbi file")
      ->required();
  // An unknown format is refused while parsing, before Export is called; leaving it out is
  // allowed, as a single file needs none.
  exporter->add_option("--format", request->format, "Format of a folder's export")
      ->check(CLI::IsMember({"edf", "bdf", "xdf", "bids", "csv"}));
  exporter->add_option("-o,--output", request->output, "File to write (a folder for bids and csv)");
  exporter->add_option("--subject", request->bids.subject, "BIDS subject label");
  exporter->add_option("--task", request->bids.task, "BIDS task label");
  exporter->add_option("--session", request->bids.session, "BIDS session label (optional)");
  exporter
      ->add_option("--run", request->bids.run,
                   "BIDS run number (optional): refused when the dataset holds it already; "
                   "without it a subject's task that has files becomes the next free run")
      ->check(CLI::Range(1, 1000000));
  AddRegistryOption(*exporter);
  exporter->callback([request] { Export(*request); });
}

}  // namespace lumplg
