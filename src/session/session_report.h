// recording.json of a session: written when the plug-ins are opened, as the recording goes on,
// and at its end, so that `recover` and the readers find what was recorded after a crash too.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/general/time.h"
#include "session/clock_log.h"
#include "session/coding_scheme.h"
#include "session/outage_log.h"
#include "session/request_figures.h"
#include "session/session_config.h"
#include "session/session_plugins.h"

namespace lumplg {

// The session's side of one recording.json.
struct ReportFacts {
  const char* state = nullptr;  // kStateRecording, kStateComplete or kStateIncomplete
  std::optional<KCGenTime> start;
  std::optional<KCGenTime> stop;
  std::string waitEnd;
  std::vector<std::string> problems;
  const char* stoppedBy = nullptr;
};

class SessionReport {
 public:
  // Everything but out outlives the object; schemeFile: the coding scheme's file, or empty.
  SessionReport(std::filesystem::path out, const SessionConfig& config, const CodingScheme& scheme,
                const SessionPlugins& plugins, const OutageLog& outages, const ClockLog& clocks,
                const RequestFigures& requests, SessionObserver& observer);

  void Write(const ReportFacts& facts);
  // Whether the coding scheme gained names since it was last written, a second or more ago:
  // they reach recording.json within a second, so that a crash does not leave events whose
  // element ids nobody can name.
  bool SchemeChanged();
  // The first "file: why" that recording.json could not be written with; empty when none.
  const std::string& Error() const { return m_error; }
  // A file's name in recording.json: relative to the out folder.
  std::string FileName(const std::filesystem::path& file) const;

 private:
  nlohmann::json PluginJson(const PluginRecord& plugin) const;

  const std::filesystem::path m_out;
  const std::string m_schemeFile;
  const RecordingLabels m_labels;
  const CodingScheme& m_scheme;
  const SessionPlugins& m_plugins;
  const OutageLog& m_outages;
  const ClockLog& m_clocks;
  const RequestFigures& m_requests;
  SessionObserver& m_observer;
  std::string m_error;
  std::chrono::steady_clock::time_point m_checkedAt;
  std::string m_writtenScheme;
};

}  // namespace lumplg
