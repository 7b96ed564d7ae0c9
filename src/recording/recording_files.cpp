#include "recording/recording_files.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "recording/recording_quality.h"
#include "recording/recording_report.h"

namespace lumplg {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Far above what a recording writes; a larger one would be parsed whole into memory.
constexpr std::uintmax_t kMaxReportBytes = 64 * 1024 * 1024;

const char* const kStates[] = {kStateRecording, kStateComplete, kStateIncomplete, kStateRecovered};

// The values of recording.json by their kind; what is of another kind is told and left out.
// A missing value and null say "not known" and are no fault.
class ReportValues {
 public:
  ReportValues(const fs::path& file, ReadFailures* failures)
      : m_file(file.string()), m_failures(failures) {}

  std::optional<std::string> Text(const json& object, const char* key, const std::string& where) {
    const json* value = Find(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    Wrong(where + key, "a text");
    return std::nullopt;
  }

  std::optional<std::int64_t> Integer(const json& object, const char* key,
                                      const std::string& where) {
    const json* value = Find(object, key);
    if (value == nullptr) return std::nullopt;
    const bool fits = value->is_number_integer() &&
                      !(value->is_number_unsigned() &&
                        value->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max());
    if (fits) return value->get<std::int64_t>();
    Wrong(where + key, "a signed 64-bit whole number");
    return std::nullopt;
  }

  std::vector<std::string> Texts(const json& object, const char* key, const std::string& where) {
    std::vector<std::string> texts;
    const json* list = List(object, key, where);
    for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
      const json& item = (*list)[i];
      if (item.is_string()) {
        texts.push_back(item.get<std::string>());
      } else {
        Wrong(where + key + "[" + std::to_string(i) + "]", "a text");
      }
    }
    return texts;
  }

  const json* List(const json& object, const char* key, const std::string& where) {
    return OfKind(object, key, where, json::value_t::array, "a list");
  }

  const json* Object(const json& object, const char* key, const std::string& where) {
    return OfKind(object, key, where, json::value_t::object, "an object");
  }

  void Wrong(const std::string& where, const std::string& expected) {
    m_failures->Add(m_file + ": " + where + " is not " + expected);
  }

 private:
  static const json* Find(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
  }

  const json* OfKind(const json& object, const char* key, const std::string& where,
                     json::value_t kind, const char* expected) {
    const json* value = Find(object, key);
    if (value == nullptr || value->type() == kind) return value;
    Wrong(where + key, expected);
    return nullptr;
  }

  std::string m_file;
  ReadFailures* m_failures;
};

std::string ReadState(const json& report, ReportValues* values) {
  const std::string state = values->Text(report, "state", "").value_or("");
  if (state.empty() ||
      std::find(std::begin(kStates), std::end(kStates), state) != std::end(kStates)) {
    return state;
  }
  values->Wrong("state \"" + state + "\"", "a known state");
  return "";
}

std::vector<RecordingReport::Plugin> ReadPlugins(const json& report, ReportValues* values) {
  std::vector<RecordingReport::Plugin> plugins;
  const json* list = values->List(report, "plugins", "");
  for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
    const json& entry = (*list)[i];
    const std::string where = "plugins[" + std::to_string(i) + "].";
    if (!entry.is_object()) {
      values->Wrong("plugins[" + std::to_string(i) + "]", "an object");
      continue;
    }
    plugins.push_back(
        {values->Text(entry, "kind", where).value_or(""),
         values->Text(entry, "name", where).value_or(""),
         values->Text(entry, "clsid", where).value_or(""), values->Texts(entry, "problems", where),
         values->Texts(entry, "files", where), values->Text(entry, "journal", where).value_or("")});
  }
  return plugins;
}

std::vector<RecordingReport::Outage> ReadOutages(const json& report, ReportValues* values) {
  std::vector<RecordingReport::Outage> outages;
  const json* list = values->List(report, "outages", "");
  for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
    const json& entry = (*list)[i];
    const std::string where = "outages[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      values->Wrong(where, "an object");
      continue;
    }
    outages.push_back({values->Text(entry, "plugin", where + ".").value_or("?"),
                       values->Text(entry, "clsid", where + ".").value_or("?"),
                       values->Text(entry, "time", where + ".").value_or("?"),
                       values->Text(entry, "cause", where + ".").value_or("?"),
                       values->Integer(entry, "time_us", where + ".")});
  }
  return outages;
}

// A measurement lacking one of its figures is left out: it could only mislead.
std::vector<ClockMeasurement> ReadMeasurements(const json& entry, const std::string& where,
                                               ReportValues* values) {
  std::vector<ClockMeasurement> measurements;
  const json* list = values->List(entry, "measurements", where);
  for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
    const json& item = (*list)[i];
    const std::string at = where + "measurements[" + std::to_string(i) + "]";
    if (!item.is_object()) {
      values->Wrong(at, "an object");
      continue;
    }
    const auto time = values->Integer(item, "time_us", at + ".");
    const auto offset = values->Integer(item, "offset_us", at + ".");
    const auto applied = values->Integer(item, "applied_us", at + ".");
    const auto roundTrip = values->Integer(item, "round_trip_us", at + ".");
    if (time && offset && applied && roundTrip) {
      measurements.push_back({*time, *offset, *applied, *roundTrip});
    }
  }
  return measurements;
}

std::vector<PluginClocks> ReadClocks(const json& report, ReportValues* values) {
  std::vector<PluginClocks> clocks;
  const json* list = values->List(report, "clocks", "");
  for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
    const json& entry = (*list)[i];
    const std::string where = "clocks[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      values->Wrong(where, "an object");
      continue;
    }
    clocks.push_back({values->Text(entry, "plugin", where + ".").value_or("?"),
                      values->Text(entry, "clsid", where + ".").value_or("?"),
                      values->Text(entry, "address", where + ".").value_or("?"),
                      ReadMeasurements(entry, where + ".", values)});
  }
  return clocks;
}

std::map<std::int32_t, std::string> ReadNames(const json& scheme, const char* key,
                                              ReportValues* values) {
  std::map<std::int32_t, std::string> names;
  const json* map = values->Object(scheme, key, "coding_scheme.");
  if (map == nullptr) return names;
  for (const auto& [id, name] : map->items()) {
    const std::string where = std::string("coding_scheme.") + key + "[\"" + id + "\"]";
    std::int32_t element = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), element);
    if (error != std::errc() || end != id.data() + id.size()) {
      values->Wrong(where, "named by an element id");
    } else if (!name.is_string()) {
      values->Wrong(where, "a text");
    } else {
      names[element] = name.get<std::string>();
    }
  }
  return names;
}

std::string ItemName(const std::string& name, const std::string& text) {
  return text.empty() ? name : name + " (" + text + ")";
}

ElementNames ReadElementNames(const json& report, ReportValues* values) {
  const json* scheme = values->Object(report, "coding_scheme", "");
  if (scheme == nullptr) return {};
  ElementNames names{ReadNames(*scheme, "first_names", values),
                     ReadNames(*scheme, "third_names", values),
                     ReadNames(*scheme, "items", values)};
  for (const auto& [element, text] : ReadNames(*scheme, "item_texts", values)) {
    const auto item = names.items.find(element);
    if (item != names.items.end()) item->second = ItemName(item->second, text);
  }
  return names;
}

// recording.json parsed, or null (told to failures when it is there and cannot be read).
json ParseReport(const fs::path& file, ReadFailures* failures) {
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (!fs::exists(status)) return nullptr;
  const std::string cannot = "cannot read " + file.string() + ": ";
  if (!fs::is_regular_file(status)) {
    failures->Add(cannot + "not a regular file");
    return nullptr;
  }
  if (fs::file_size(file, error) > kMaxReportBytes) {
    failures->Add(cannot + "larger than any recording writes");
    return nullptr;
  }
  std::ifstream in(file);
  json report = json::parse(in, nullptr, false);
  if (report.is_discarded() || !report.is_object()) {
    failures->Add(cannot + (report.is_discarded() ? "not JSON" : "not a JSON object"));
    return nullptr;
  }
  return report;
}

}  // namespace

void ReadFailures::Add(const std::string& message) {
  if (m_tell) m_tell(message);
  ++m_count;
}

void ReadFailures::Finish() const {
  if (m_count == 0) return;
  throw RecordingError("not everything could be read (" + std::to_string(m_count) +
                       (m_count == 1 ? " problem" : " problems") + " above)");
}

std::unique_ptr<KCZRSZrsReader> OpenEventFile(const fs::path& file) {
  auto reader = std::make_unique<KCZRSZrsReader>(file.u16string());
  if (!reader->Open()) {
    throw RecordingError("cannot read " + file.string() + ": " + Utf8(reader->GetError()));
  }
  return reader;
}

ElementNames EventFileNames(const KCZRSZrsReader& events,
                            const std::function<ElementNames()>& fallback) {
  if (!events.HasElementNames()) return fallback();
  const ZRSEvent::ElementNames& own = events.GetElementNames();
  ElementNames names;
  for (const auto& [element, name] : own.firstNames) names.first.emplace(element, Utf8(name));
  for (const auto& [element, name] : own.thirdNames) names.third.emplace(element, Utf8(name));
  for (const auto& [element, item] : own.items) {
    names.items.emplace(element, ItemName(Utf8(item.name), Utf8(item.text.value_or(u""))));
  }
  return names;
}

std::unique_ptr<KCPhyPhysfileReader> OpenDataFile(const fs::path& file) {
  auto reader = std::make_unique<KCPhyPhysfileReader>();
  if (!reader->Open(file)) {
    throw RecordingError("cannot read " + file.string() + ": " + Utf8(reader->GetError()));
  }
  return reader;
}

void ForEachEvent(KCZRSZrsReader& events, const fs::path& file,
                  const std::function<void(const ZRSEvent::Event&)>& visit) {
  // The reader takes no exception through it: one from visit stops the reading and goes on
  // from here.
  std::exception_ptr stopped;
  const bool read = events.ReadEvents([&](const ZRSEvent::Event& event) {
    try {
      visit(event);
      return true;
    } catch (...) {
      stopped = std::current_exception();
      return false;
    }
  });
  if (stopped) std::rethrow_exception(stopped);
  if (!read) throw RecordingError("cannot read " + file.string() + ": " + Utf8(events.GetError()));
}

RecordingReport ReadRecordingReport(const fs::path& folder, ReadFailures* failures) {
  RecordingReport report;
  const fs::path file = ReportPath(folder);
  const json parsed = ParseReport(file, failures);
  if (parsed.is_null()) return report;
  ReportValues values(file, failures);
  report.found = true;
  report.state = ReadState(parsed, &values);
  report.start = values.Text(parsed, "start", "");
  report.stop = values.Text(parsed, "stop", "");
  report.startUs = values.Integer(parsed, "start_us", "");
  report.stopUs = values.Integer(parsed, "stop_us", "");
  report.plugins = ReadPlugins(parsed, &values);
  report.problems = values.Texts(parsed, "problems", "");
  report.outages = ReadOutages(parsed, &values);
  report.clocks = ReadClocks(parsed, &values);
  report.names = ReadElementNames(parsed, &values);
  if (const json* labels = values.Object(parsed, "labels", "")) {
    report.labels.subject = values.Text(*labels, "subject", "labels.").value_or("");
    report.labels.task = values.Text(*labels, "task", "labels.").value_or("");
    report.labels.session = values.Text(*labels, "session", "labels.").value_or("");
  }
  if (const json* quality = values.Object(parsed, "quality", "")) {
    report.quality = QualityFromJson(*quality);
  }
  return report;
}

std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (entry->path().extension() == extension && !entry->is_directory(ignored)) {
      files.push_back(entry->path());
    }
  }
  if (error) throw RecordingError("cannot list " + folder.string() + ": " + error.message());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace lumplg
