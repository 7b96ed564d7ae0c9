/*
 * Builds one JSON object describing a recording and hands it to WriteReport for the out folder.
 * The object combines the caller's ReportFacts with what the plug-ins, outage log, clock log,
 * request figures and coding scheme hold at that moment, read through references kept since
 * construction. Write can be called repeatedly: it rebuilds the whole object each time, and leaves
 * stop-related fields null or empty while the state is still recording. SchemeChanged is the
 * companion poll that tells a caller when the scheme's JSON has moved on and another Write is due.
 */
#include "session/session_report.h"

#include "recording/recording_report.h"
#include "recording/text_format.h"
#include "session/live_quality.h"
#include "session/plugin_lookup.h"

namespace lumplg {

namespace {

// Bounds how often SchemeChanged serialises the whole scheme, however often it is polled.
constexpr auto kSchemePace = std::chrono::seconds(1);

// An empty optional becomes an explicit null, so the key stays in the report and a reader can tell
// "not known" from a missing field.
template <typename T>
nlohmann::json Given(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Empty labels are left out; with none set the result is an empty object, which Write tests to
// drop the "labels" key altogether.
nlohmann::json LabelsJson(const RecordingLabels& labels) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] :
       {std::pair{"subject", &labels.subject}, std::pair{"task", &labels.task},
        std::pair{"session", &labels.session}}) {
    if (!value->empty()) json[key] = *value;
  }
  return json;
}

}  // namespace

SessionReport::SessionReport(std::filesystem::path out, const SessionConfig& config,
                             const CodingScheme& scheme, const SessionPlugins& plugins,
                             const OutageLog& outages, const ClockLog& clocks,
                             const RequestFigures& requests, SessionObserver& observer)
    : m_out(std::move(out)),
      m_schemeFile(config.codingScheme),
      m_labels(config.labels),
      m_scheme(scheme),
      m_plugins(plugins),
      m_outages(outages),
      m_clocks(clocks),
      m_requests(requests),
      m_observer(observer) {}

// Every file lies in the out folder, by a path made from it: worked out from the names alone,
// since asking the file system costs a readlink per folder of the path, per file and report.
std::string SessionReport::FileName(const std::filesystem::path& file) const {
  // With out "rec/./s1" and file "rec/s1/a/x.dat" this gives "a/x.dat", with '/' on every
  // platform. Mixing an absolute and a relative path gives an empty name, so both must be of the
  // same sort.
  return file.lexically_normal().lexically_relative(m_out.lexically_normal()).generic_string();
}

nlohmann::json SessionReport::PluginJson(const PluginRecord& plugin) const {
  nlohmann::json files = nlohmann::json::array();
  for (const std::filesystem::path& file : plugin.files) files.push_back(FileName(file));
  nlohmann::json json = {{"kind", KindName(plugin.info.GetType())},
                         {"clsid", Utf8(plugin.info.GetClsid().ToString())},
                         {"name", Utf8(plugin.info.GetDisplayName())},
                         {"class_name", Utf8(plugin.info.GetClassName())},
                         {"files", files},
                         {"problems", plugin.problems},
                         {"activation", plugin.activation}};
  // A plug-in without a journal or steps gets no such key, rather than an empty value.
  if (!plugin.journal.empty()) json["journal"] = FileName(plugin.journal);
  if (!plugin.steps.empty()) {
    nlohmann::json steps = nlohmann::json::object();
    for (const auto& [step, ok] : plugin.steps) steps[step] = ok;
    json["steps"] = steps;
  }
  return json;
}

void SessionReport::Write(const ReportFacts& facts) {
  nlohmann::json plugins = nlohmann::json::array();
  nlohmann::json files = nlohmann::json::array();
  for (const PluginRecord* plugin : m_plugins.Records()) {
    plugins.push_back(PluginJson(*plugin));
    for (const std::filesystem::path& file : plugin->files) files.push_back(FileName(file));
  }
  // The std::string makes this compare the characters, not the two pointers. The state must be
  // set: its default is null.
  const bool stopped = facts.state != std::string(kStateRecording);
  const auto iso = [](const std::optional<KCGenTime>& time) {
    return time ? std::optional<std::string>(time->ToIso8601()) : std::nullopt;
  };
  const auto us = [](const std::optional<KCGenTime>& time) {
    return time ? std::optional<std::int64_t>(time->GetMicroseconds()) : std::nullopt;
  };
  // A stop time given while still recording is ignored here, so the clocks and the quality figures
  // below are also computed as for an open recording.
  const std::optional<KCGenTime> stop = stopped ? facts.stop : std::nullopt;
  const std::vector<PluginClocks> clocks = m_clocks.Of(stop);
  nlohmann::json scheme = m_scheme.ToJson();
  scheme["file"] = m_schemeFile.empty() ? nlohmann::json(nullptr) : nlohmann::json(m_schemeFile);
  nlohmann::json report = {
      {"state", facts.state},
      {"start", Given(iso(facts.start))},
      {"stop", Given(iso(stop))},
      {"start_us", Given(us(facts.start))},
      {"stop_us", Given(us(stop))},
      {"wait", stopped ? nlohmann::json(facts.waitEnd) : nlohmann::json(nullptr)},
      {"plugins", plugins},
      {"files", files},
      {"problems", stopped ? facts.problems : std::vector<std::string>{}},
      {"outages", m_outages.Json()},
      {"clocks", ClocksToJson(clocks)},
      {"coding_scheme", scheme}};
  if (facts.stoppedBy != nullptr) report["stopped_by"] = facts.stoppedBy;
  if (const nlohmann::json labels = LabelsJson(m_labels); !labels.empty()) {
    report["labels"] = labels;
  }
  // Quality is measured from the start, so before there is one the key is absent.
  if (facts.start) {
    report["quality"] = QualityToJson(
        LiveQuality(m_plugins, m_outages, clocks, m_requests, *facts.start, stop,
                    [this](const std::filesystem::path& file) { return FileName(file); }));
  }
  std::string error;
  // Just the first failure is kept and told to the observer; later failures are silent, and a
  // later success does not clear m_error.
  if (!WriteReport(m_out, report, &error) && m_error.empty()) {
    m_error = error;
    m_observer.OnReportError(error);
  }
}

// Returning true also marks this scheme as written, so the caller must follow it with Write: the
// next call compares against the new text and returns false. m_writtenScheme starts empty, which
// no JSON dump equals, so the first comparison reports a change.
bool SessionReport::SchemeChanged() {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_checkedAt < kSchemePace) return false;
  m_checkedAt = now;
  std::string scheme = m_scheme.ToJson().dump();
  if (scheme == m_writtenScheme) return false;
  m_writtenScheme = std::move(scheme);
  return true;
}

}  // namespace lumplg
