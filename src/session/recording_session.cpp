#include "session/recording_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>
#include <thread>

#include "platform/surrogate_api.h"
#include "recording/recording_error.h"
#include "recording/recording_folder.h"
#include "recording/recording_report.h"
#include "recording/text_format.h"
#include "session/clock_log.h"
#include "session/element_requests.h"
#include "session/file_collector.h"
#include "session/marker_source.h"
#include "session/plugin_lookup.h"
#include "session/session_report.h"

namespace lumplg {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Controller = KACPlgExternalDataGeneratorController;
using EventThread = KACPlgExternalEventGeneratorThread;

namespace {

// How often the observer is told how the recording goes, and stops are looked at.
constexpr auto kTickPace = std::chrono::milliseconds(200);

Clock::duration FromSeconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The instant a recording of seconds that started at start ends; never for inf.
Clock::time_point EndOf(Clock::time_point start, double seconds) {
  if (std::isinf(seconds)) return Clock::time_point::max();
  return start + FromSeconds(seconds);
}

// The longest a proxy lets a call of the recording take before it ends the surrogate; twice
// that with restarts, which the failed call makes within its limit once more.
Clock::duration ProxyLimit() {
  DWORD longest = 0;
  for (const DWORD kind : {CoCallKindPoll, CoCallKindLifecycle, CoCallKindCreate}) {
    longest = std::max(longest, CoGetCallTimeLimit(kind));
  }
  return std::chrono::milliseconds(longest) * (CoGetRestartAfterOutage() != 0 ? 2 : 1);
}

std::vector<KACPlgPluginInfo> Select(const std::vector<std::string>& ids) {
  std::vector<KACPlgPluginInfo> installed = InstalledPlugins();
  if (ids.empty()) return installed;
  std::vector<KACPlgPluginInfo> selected;
  for (const std::string& id : ids) selected.push_back(FindPlugin(installed, id));
  return selected;
}

CodingScheme::Maps ReadScheme(const std::string& file) {
  return file.empty() ? CodingScheme::Maps{} : CodingScheme::ReadFile(PathFromUtf8(file));
}

// Told nothing: for a session that has no observer.
SessionObserver g_quiet;

}  // namespace

const char* SessionStateName(SessionState state) {
  switch (state) {
    case SessionState::kIdle:
      return "idle";
    case SessionState::kStarting:
      return "starting";
    case SessionState::kRecording:
      return "recording";
    case SessionState::kStopping:
      return "stopping";
    case SessionState::kWaiting:
      return "waiting for the last data";
    case SessionState::kSaving:
      return "saving";
    case SessionState::kFinished:
      return "finished";
    case SessionState::kFailed:
      return "failed";
  }
  return "unknown";
}

std::string SecondsText(Clock::duration span) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << std::chrono::duration<double>(span).count() << " s";
  return text.str();
}

class RecordingSession::Impl {
 public:
  Impl(SessionConfig config, SessionObserver& observer)
      : m_config(std::move(config)),
        m_observer(observer),
        m_scheme(ReadScheme(m_config.codingScheme), m_config.strict),
        m_inProcessLimit(FromSeconds(m_config.callTimeout.value_or(kInProcessCallSeconds))),
        m_isolatedLimit(
            std::max(m_inProcessLimit, ProxyLimit() + FromSeconds(kProxyMarginSeconds))) {
    if (m_config.markers) {
      m_markers = std::make_unique<MarkerSource>(m_scheme);
      m_plugins.markers = m_markers.get();
    }
  }

  SessionResult Run() {
    // A second Run would drive plug-ins that were closed, into a folder that is finished.
    if (m_state != SessionState::kIdle) throw RecordingError("a recording session runs once");
    try {
      Start();
      Record();
    } catch (const RecordingError&) {
      Enter(SessionState::kFailed);
      throw;
    }
    return Result();
  }

  void Stop(const char* by) {
    if (by == nullptr) by = "Stop";
    const char* none = nullptr;
    m_stops.by.compare_exchange_strong(none, by);
    m_stops.count.fetch_add(1);
  }

  std::optional<std::int64_t> AddMarker(const Marker& marker) {
    if (m_markers == nullptr) throw RecordingError("this recording takes no markers");
    return m_markers->Add(marker);
  }

  SessionState State() const { return m_state.load(); }

  bool LeftSomethingBehind() const {
    return (m_listingCaller != nullptr && m_listingCaller->IsAbandoned()) ||
           m_plugins.AnyLeftBehind();
  }

 private:
  void Enter(SessionState state) {
    m_state = state;
    m_observer.OnState(state);
  }

  // Everything that can refuse the recording comes before the out folder is made.
  void Start() {
    if (const auto problems = m_config.Problems(); !problems.empty()) {
      throw RecordingError(problems.front());
    }
    m_config.ApplyToPlatform();
    Enter(SessionState::kStarting);
    m_listingCaller = MakeCaller(AnyInstalledRunsIsolated());
    // Listing asks every plug-in to describe itself, which may hang as any call may.
    const std::size_t outagesBeforeListing = OutageLog::PlatformCount();
    m_clocks.Begin();
    const auto plugins = m_listingCaller->Call<std::vector<KACPlgPluginInfo>>(
        "GetInfo", [ids = m_config.plugins] { return Select(ids); });
    if (!plugins) {
      throw RecordingError(
          "the installed plug-ins could not be listed: one of them did not return "
          "from describing itself within " +
          SecondsText(m_listingCaller->Limit()));
    }
    if (plugins->empty()) {
      throw RecordingError("no plug-ins to record with; register some with 'lumplg register'");
    }
    RefuseRestartWithoutSurrogates(*plugins);
    m_plugins.Open(*plugins, [this](bool isolated) { return MakeCaller(isolated); });
    m_outages.TakeListing(outagesBeforeListing);
    m_folder = std::make_unique<RecordingFolder>(m_config.out);
    m_out = m_folder->Path();
    m_eventFolder = m_out / ".events";
    std::error_code error;
    fs::create_directory(m_eventFolder, error);
    if (error) {
      throw RecordingError("cannot make " + m_eventFolder.string() + ": " + error.message());
    }
    if (m_markers) m_markers->MakeJournal(m_eventFolder);
    m_report = std::make_unique<SessionReport>(m_out, m_config, m_scheme, m_plugins, m_outages,
                                               m_clocks, m_requestFigures, m_observer);
  }

  void Record() {
    {
      const ElementRequests requests(m_plugins.eventThreads, m_scheme, m_requestFigures);
      m_window = requests.Window();
      m_plugins.MakeEventThreads(m_eventFolder, m_window);
      Report(kStateRecording);
      Drive();
      // The counts as they end, markers sent after the last tick included.
      m_counts = m_plugins.LiveCounts();
    }
    FileCollector files(m_plugins, m_observer, m_out, m_eventFolder);
    if (m_markers) files.CollectMarkerFile(*m_markers, m_stop);
    files.CollectEventFiles(m_stop);
    files.CollectDataFiles();
    m_outages.Collect(m_start);
    // Every element request was answered once the requests' window was gone.
    if (const std::string missing = m_scheme.DescribeMissing(); !missing.empty()) {
      m_problems.push_back(missing);
    }
    // The final recording.json also syncs the folder, and with it every file moved into it.
    Report(AllProblems().empty() ? kStateComplete : kStateIncomplete);
    m_folder.reset();
    if (const std::vector<std::string> problems = AllProblems(); !problems.empty()) {
      m_observer.OnProblems(problems);
    }
    Enter(SessionState::kFinished);
  }

  std::unique_ptr<PluginCaller> MakeCaller(bool isolated) const {
    // A second stop gives up a call that hangs, as it ends the wait for the last data.
    return std::make_unique<PluginCaller>(isolated ? m_isolatedLimit : m_inProcessLimit,
                                          [stops = &m_stops] { return stops->count >= 2; });
  }

  // restart brings back a plug-in whose surrogate was lost; where none runs in a surrogate it
  // could never do anything, and is refused rather than taken in silence.
  void RefuseRestartWithoutSurrogates(const std::vector<KACPlgPluginInfo>& plugins) const {
    const auto isolated = [](const KACPlgPluginInfo& p) { return RunsIsolated(p.GetClsid()); };
    if (!m_config.restart || std::any_of(plugins.begin(), plugins.end(), isolated)) return;
    throw RecordingError(
        "--restart restarts plug-ins that run in a surrogate process, and none of this "
        "recording does: add --isolate, or register their server with --isolated");
  }

  // The plug-ins are made ready together and waited for; from the start on the recording goes
  // by its own instants: start and stop come to every plug-in at once, and one that has not
  // returned from a call gets its later steps queued behind it, until it is left behind.
  void Drive() {
    const std::u16string pluginPath = Utf16(m_config.pluginPath);
    const HWND window = m_window;
    const std::u16string out = m_out.u16string();
    for (DataPlugin& plugin : m_plugins.data) {
      Controller* controller = plugin.controller.get();
      SessionPlugins::Post(&plugin, "New",
                           [controller, pluginPath, descriptor = plugin.record.info, window, out] {
                             controller->SetPluginPath(pluginPath);
                             return controller->New({descriptor}, window, out);
                           });
    }
    m_plugins.EventStep("New", [pluginPath](EventThread& t) { return t.New(pluginPath); });
    m_plugins.EventStep("PreStart", [](EventThread& t) { return t.PreStart(); });
    m_plugins.DataStep("PreStart", &Controller::PreStart);
    m_plugins.AwaitSteps();
    for (DataPlugin& plugin : m_plugins.data) plugin.made = !plugin.caller->IsAbandoned();
    m_plugins.TakeFileNames();
    Report(kStateRecording);
    m_start = KCGenTime::Now();
    m_startedAt = Clock::now();
    const KCGenTime start = *m_start;
    // Open before the state says recording, so that a marker sent on that word is taken.
    if (m_markers) m_markers->Open(start);
    Enter(SessionState::kRecording);
    m_plugins.EventStep("Start", [start](EventThread& t) { return t.Start(start); });
    m_plugins.DataStep("Start", &Controller::Start, start);
    m_plugins.EventStep("PostStart", [](EventThread& t) { return t.PostStart(); });
    m_plugins.DataStep("PostStart", &Controller::PostStart);
    Report(kStateRecording);
    Acquire();
    Enter(SessionState::kStopping);
    m_stop = KCGenTime::Now();
    if (m_markers) m_markers->Close(*m_stop);
    m_plugins.EndFilesAt(*m_stop - start);
    const KCGenTime stop = *m_stop;
    m_plugins.EventStep("PreStop", [](EventThread& t) { return t.PreStop(); });
    m_plugins.DataStep("PreStop", &Controller::PreStop);
    m_plugins.EventStep("Stop", [stop](EventThread& t) { return t.Stop(stop); });
    m_plugins.DataStep("Stop", &Controller::Stop, stop);
    WaitForLastData();
    Enter(SessionState::kSaving);
    m_plugins.EventStep("PostStop", [](EventThread& t) { return t.PostStop(); });
    m_plugins.DataStep("PostStop", &Controller::PostStop);
    m_plugins.AwaitSteps();
    m_plugins.CollectRefusals();
    m_plugins.EventStep("PreClose", [](EventThread& t) { return t.PreClose(); });
    m_plugins.DataStep("PreClose", &Controller::PreClose);
    m_plugins.EventStep("Close", [](EventThread& t) { return t.Close(); });
    m_plugins.DataStep("Close", &Controller::Close);
    m_plugins.AwaitSteps();
  }

  void Acquire() {
    m_observer.OnRecording(m_out, m_config.seconds);
    const Clock::time_point end = EndOf(m_startedAt, m_config.seconds);
    while (Clock::now() < end && m_stops.count == 0) {
      const Clock::duration elapsed = Clock::now() - m_startedAt;
      m_counts = m_plugins.LiveCounts();
      SessionTick tick{elapsed, std::nullopt, m_counts, m_outages.All().size()};
      if (!std::isinf(m_config.seconds)) {
        tick.remaining = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(m_config.seconds) - elapsed);
      }
      m_observer.OnTick(tick);
      TellNewWriteErrors();
      const bool lost = m_outages.Collect(m_start);
      // A crash loses no more of the clocks' measurements than those of the last tick.
      if (m_clocks.Collect() || lost) Report(kStateRecording);
      m_plugins.TakeEndedSteps();
      RefreshReport();
      if (m_markers) m_markers->KeepCurrent();
      // The last tick is cut short, so that the recording stops at its length and not after.
      std::this_thread::sleep_until(std::min(Clock::now() + kTickPace, end));
    }
    if (m_stops.count > 0) m_observer.OnStopped(m_stops.by.load());
  }

  // Bounded by the stop instant: the wait limit counts from it, whichever plug-in is late.
  void WaitForLastData() {
    for (DataPlugin& plugin : m_plugins.data) {
      plugin.dialog = std::make_unique<SessionWaitDialog>(m_finishBoard);
      SessionWaitDialog* dialog = plugin.dialog.get();
      Controller* controller = plugin.controller.get();
      SessionPlugins::Post(&plugin, "StartWaitForLastData", [controller, dialog] {
        return controller->StartWaitForLastData(dialog);
      });
    }
    Enter(SessionState::kWaiting);
    const auto limit = std::chrono::duration<double>(m_config.waitLimit);
    const auto waitStart = Clock::now();
    std::uint64_t finishes = 0;
    for (;;) {
      // A data generator's finish wakes the wait at once; the rest is watched at the tick's
      // pace.
      {
        std::unique_lock lock(m_finishBoard->mutex);
        m_finishBoard->changed.wait_for(lock, kTickPace,
                                        [&] { return m_finishBoard->finishes != finishes; });
        finishes = m_finishBoard->finishes;
      }
      m_plugins.TakeEndedSteps();
      const std::vector<const PluginRecord*> awaited = m_plugins.Awaited();
      if (awaited.empty()) break;
      if (m_outages.Collect(m_start)) Report(kStateRecording);
      if (OnlyLostPluginsAwaited(awaited)) {
        m_waitEnd = "outage";
        break;
      }
      if (Clock::now() - waitStart > limit) {
        m_waitEnd = "time limit";
        break;
      }
      if (m_stops.count >= 2) {
        m_waitEnd = "interrupted";
        break;
      }
      std::vector<std::string> names;
      for (const PluginRecord* plugin : awaited)
        names.push_back(Utf8(plugin->info.GetDisplayName()));
      m_observer.OnWaiting(Clock::now() - waitStart, names);
      RefreshReport();
    }
    const std::string still = Names(m_plugins.Awaited());
    for (DataPlugin& plugin : m_plugins.data) {
      if (plugin.caller->IsAbandoned() || plugin.dialog->Finished()) continue;
      Controller* controller = plugin.controller.get();
      SessionPlugins::Post(&plugin, "FinishWaitForLastData", [controller] {
        controller->FinishWaitForLastData();
        return true;
      });
    }
    m_observer.OnWaitEnded(m_waitEnd, still);
    // One that lost its surrogate has its outage among its problems already.
    if (m_waitEnd != "complete" && m_waitEnd != "outage") {
      m_problems.push_back("the wait for the last data ended (" + m_waitEnd + ") before " + still +
                           " reported the transfer complete");
    }
  }

  // True when some plug-in's last data is still awaited, and every such plug-in has lost its
  // surrogate: none of them can ever deliver it.
  static bool OnlyLostPluginsAwaited(const std::vector<const PluginRecord*>& awaited) {
    return !awaited.empty() && std::all_of(awaited.begin(), awaited.end(),
                                           [](const PluginRecord* p) { return p->outage; });
  }

  // A write error is told when it happens; the recording goes on with what it still can.
  void TellNewWriteErrors() {
    for (const std::string& error : m_plugins.WriteErrors()) {
      if (error.empty() || !m_toldWriteErrors.insert(error).second) continue;
      m_observer.OnWriteError(error);
    }
  }

  void RefreshReport() {
    if (m_report->SchemeChanged()) Report(kStateRecording);
  }

  std::vector<std::string> AllProblems() const {
    std::vector<std::string> all = m_problems;
    for (const PluginRecord* plugin : m_plugins.Records()) {
      for (const std::string& problem : plugin->problems) {
        all.push_back(Utf8(plugin->info.GetDisplayName()) + ": " + problem);
      }
    }
    if (!m_report->Error().empty()) all.push_back("cannot write " + m_report->Error());
    return all;
  }

  void Report(const char* state) {
    const bool stopped = state != std::string(kStateRecording);
    m_report->Write({state, m_start, m_stop, m_waitEnd,
                     stopped ? AllProblems() : std::vector<std::string>{}, m_stops.by.load()});
  }

  SessionResult Result() const {
    SessionResult result;
    result.state = m_state;
    if (const char* by = m_stops.by.load()) result.stoppedBy = by;
    result.problems = AllProblems();
    result.outages = m_outages.All();
    const std::vector<LiveCount>& counts = m_counts;
    const std::vector<const PluginRecord*> records = m_plugins.Records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      SessionPluginResult plugin{Utf8(records[i]->info.GetDisplayName()), {}, 0, "events"};
      for (const fs::path& file : records[i]->files)
        plugin.files.push_back(m_report->FileName(file));
      if (i < counts.size()) {
        plugin.count = counts[i].count;
        plugin.unit = counts[i].unit;
      }
      result.plugins.push_back(std::move(plugin));
    }
    result.out = m_out;
    result.lengthUs = (*m_stop - *m_start).GetMicroseconds();
    return result;
  }

  const SessionConfig m_config;
  SessionObserver& m_observer;
  CodingScheme m_scheme;
  RequestFigures m_requestFigures;
  const Clock::duration m_inProcessLimit;
  const Clock::duration m_isolatedLimit;  // for calls into plug-ins in surrogates
  StopRequests m_stops;
  std::atomic<SessionState> m_state{SessionState::kIdle};
  SessionPlugins m_plugins{m_observer, m_stops};
  std::vector<std::string> m_problems;  // of the recording as a whole
  OutageLog m_outages{m_plugins, m_observer, m_problems};
  ClockLog m_clocks{m_plugins};
  std::unique_ptr<MarkerSource> m_markers;  // with SessionConfig::markers
  std::unique_ptr<PluginCaller> m_listingCaller;
  std::unique_ptr<RecordingFolder> m_folder;
  std::unique_ptr<SessionReport> m_report;
  fs::path m_out;
  fs::path m_eventFolder;
  HWND m_window = nullptr;  // while the element requests are served
  const std::shared_ptr<FinishBoard> m_finishBoard = std::make_shared<FinishBoard>();
  std::optional<KCGenTime> m_start;
  std::optional<KCGenTime> m_stop;
  Clock::time_point m_startedAt;
  std::string m_waitEnd = "complete";
  std::set<std::string> m_toldWriteErrors;
  std::vector<LiveCount> m_counts;  // at the last tick: the event threads are gone at the end
};

RecordingSession::RecordingSession(SessionConfig config, SessionObserver* observer)
    : m_impl(std::make_unique<Impl>(std::move(config), observer != nullptr ? *observer : g_quiet)) {
}

RecordingSession::~RecordingSession() = default;

SessionResult RecordingSession::Run() { return m_impl->Run(); }

void RecordingSession::Stop(const char* by) { m_impl->Stop(by); }

SessionState RecordingSession::State() const { return m_impl->State(); }

std::optional<std::int64_t> RecordingSession::AddMarker(const Marker& marker) {
  return m_impl->AddMarker(marker);
}

bool RecordingSession::LeftSomethingBehind() const { return m_impl->LeftSomethingBehind(); }

}  // namespace lumplg
