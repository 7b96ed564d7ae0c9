// lumplg show / export: what a recording produced, for people and for other programs.
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "cli_support.h"
#include "commands.h"
#include "recording_files.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEventsShown = 20;

const char* StateName(ZRS::EventState state) {
  switch (state) {
    case ZRS::eEventStatePoint:
      return "point";
    case ZRS::eEventStateStart:
      return "start";
    case ZRS::eEventStateEnd:
      return "end";
    default:
      return "none";
  }
}

std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  std::ostringstream text;
  text << std::setprecision(10) << value;
  return text.str();
}

std::string ItemList(const ZRSEvent::Event& event, char separator) {
  std::string text;
  for (std::int32_t id : event.details.itemElements) {
    text += (text.empty() ? "" : std::string(1, separator)) + std::to_string(id);
  }
  return text;
}

std::string ValueList(const ZRSEvent::Event& event, char separator) {
  std::string text;
  for (const auto& [id, value] : event.details.itemValues) {
    text +=
        (text.empty() ? "" : std::string(1, separator)) + std::to_string(id) + "=" + Number(value);
  }
  return text;
}

void ShowEvents(const fs::path& file) {
  const auto events = ReadEventFile(file);
  const auto& records = events->GetEvents();
  std::cout << file.filename().string() << ": event-data file\n"
            << "  start:    " << events->GetStartTime().ToIso8601() << "\n"
            << "  duration: " << Number(events->GetDuration().GetMicroseconds() / 1e6) << " s\n"
            << "  events:   " << records.size() << "\n";
  for (std::size_t i = 0; i < records.size() && i < kEventsShown; ++i) {
    const ZRSEvent::Event& event = records[i];
    std::cout << "  " << std::fixed << std::setprecision(3) << std::setw(9)
              << event.timeOffset.GetMicroseconds() / 1e6 << " s  " << std::setw(5)
              << StateName(event.state) << "  first " << event.firstElement << "  third "
              << event.details.thirdElement;
    std::cout.unsetf(std::ios::floatfield);
    if (!event.details.itemElements.empty()) std::cout << "  items " << ItemList(event, ',');
    if (!event.details.itemValues.empty()) std::cout << "  values " << ValueList(event, ',');
    if (!event.comment.empty()) std::cout << "  \"" << Utf8(event.comment) << "\"";
    std::cout << "\n";
  }
  if (records.size() > kEventsShown) {
    std::cout << "  ... " << records.size() - kEventsShown << " more\n";
  }
}

void ShowSamples(const fs::path& file) {
  const auto data = ReadDataFile(file);
  std::int64_t valueless = 0;
  double low = INFINITY;
  double high = -INFINITY;
  for (const KCPhysfileSample& sample : data->GetSamples()) {
    if (!sample.HasValue()) {
      ++valueless;
    } else if (!std::isnan(sample.GetValue())) {
      low = std::min(low, sample.GetValue());
      high = std::max(high, sample.GetValue());
    }
  }
  std::cout << file.filename().string() << ": physiological-data file"
            << (data->IsFinished() ? "" : " (never saved; samples recovered)") << "\n"
            << "  fields:  " << Utf8(data->GetField(KCPhyPhysfile::eFieldFirstText)) << " | "
            << Utf8(data->GetField(KCPhyPhysfile::eFieldSecondText)) << " | "
            << Utf8(data->GetField(KCPhyPhysfile::eFieldThirdText)) << "\n"
            << "  start:   " << data->GetStartDateTime().ToIso8601() << "\n"
            << "  end:     " << data->GetEndDateTime().ToIso8601() << "\n"
            << "  rate:    " << Number(data->GetSampleRate()) << " Hz\n"
            << "  samples: " << data->GetNrOfSamples() << " (" << valueless << " value-less)\n";
  if (low <= high) std::cout << "  range:   " << Number(low) << " .. " << Number(high) << "\n";
}

void ShowFolder(const fs::path& folder) {
  const nlohmann::json report = ReadReport(folder);
  if (!report.is_null()) {
    std::cout << folder.string() << ": recording from " << report.value("start", "?") << " to "
              << report.value("stop", "?") << "\n";
    for (const auto& plugin : report.value("plugins", nlohmann::json::array())) {
      std::cout << "  " << plugin.value("kind", "") << "  " << plugin.value("name", "") << "  "
                << plugin.value("clsid", "") << "\n";
    }
  }
  for (const fs::path& file : FilesIn(folder, ".zrs")) ShowEvents(file);
  for (const fs::path& file : FilesIn(folder, ".pbi")) ShowSamples(file);
}

void Show(const std::string& name) {
  const fs::path path(name);
  std::error_code error;
  if (fs::is_directory(path, error)) return ShowFolder(path);
  if (!fs::is_regular_file(path, error)) throw CommandError("cannot read " + name);
  if (path.extension() == ".zrs") return ShowEvents(path);
  if (path.extension() == ".pbi") return ShowSamples(path);
  throw CommandError(name + " is no .zrs file, .pbi file or recording folder");
}

std::string CsvText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void ExportSamples(const fs::path& file) {
  const auto data = ReadDataFile(file);
  const double interval = SampleInterval(*data);
  std::cout << "time_us,value\n" << std::setprecision(17);
  const auto& samples = data->GetSamples();
  for (std::size_t k = 0; k < samples.size(); ++k) {
    std::cout << std::llround(static_cast<double>(k) * interval * 1e6) << ",";
    if (samples[k].HasValue()) std::cout << Number(samples[k].GetValue());
    std::cout << "\n";
  }
}

void ExportEvents(const fs::path& file) {
  const auto events = ReadEventFile(file);
  std::cout << "seq,time_offset_us,state,first_element,third_element,items,values,comment\n";
  std::size_t seq = 0;
  for (const ZRSEvent::Event& event : events->GetEvents()) {
    std::cout << seq++ << "," << event.timeOffset.GetMicroseconds() << ","
              << static_cast<int>(event.state) << "," << event.firstElement << ","
              << event.details.thirdElement << "," << ItemList(event, ';') << ","
              << ValueList(event, ';') << "," << CsvText(Utf8(event.comment)) << "\n";
  }
}

void Export(const std::string& name) {
  const fs::path path(name);
  if (path.extension() == ".pbi") return ExportSamples(path);
  if (path.extension() == ".zrs") return ExportEvents(path);
  throw CommandError(name + " is no .zrs or .pbi file");
}

}  // namespace

void AddFileCommands(CLI::App& app) {
  CLI::App* show = app.add_subcommand("show", "Summarise a .zrs file, a .pbi file or a recording");
  auto showName = std::make_shared<std::string>();
  show->add_option("FILE", *showName, "A .zrs file, a .pbi file or a recording folder")->required();
  AddRegistryOption(*show);
  show->callback([showName] { Show(*showName); });

  CLI::App* exporter =
      app.add_subcommand("export",
                         "Print a file as CSV: time_us,value for a .pbi (value empty where it is "
                         "missing; time since the file's start), one row per event for a .zrs");
  auto exportName = std::make_shared<std::string>();
  exporter->add_option("FILE", *exportName, "A .zrs or .pbi file")->required();
  AddRegistryOption(*exporter);
  exporter->callback([exportName] { Export(*exportName); });
}

}  // namespace lumplg
