#include "recording.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cli_support.h"
#include "data/data_generator_controller.h"
#include "data/data_generator_thread.h"
#include "events/event_generator_thread.h"
#include "host/comutils/utils.h"
#include "host/dialogs/wait_dialog.h"
#include "host/general/console_interrupt.h"
#include "host/general/durable_file.h"
#include "host/physfile/physfile.h"
#include "host/zrsfile/zrs_journal.h"
#include "platform/surrogate_api.h"
#include "recording/recording_folder.h"
#include "recording/recording_report.h"
#include "registry/service.h"
#include "session/coding_scheme.h"
#include "session/element_requests.h"
#include "session/plugin_caller.h"
#include "session/plugin_lookup.h"
#include "terminal.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Controller = KACPlgExternalDataGeneratorController;
using EventThread = KACPlgExternalEventGeneratorThread;
using DataFiles = std::vector<std::shared_ptr<KCPhyPhysfile>>;

// How often the terminal line is redrawn and interrupts are looked at.
constexpr auto kScreenPace = std::chrono::milliseconds(200);
// How often a live recording.json is brought up to date.
constexpr auto kReportPace = std::chrono::seconds(1);

// Where the wait dialogs of a recording tell that they finished, so that the recording wakes at
// once. Shared with the dialogs, which a controller left behind may still hold.
struct FinishBoard {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t finishes = 0;  // (mutex)
};

// The host's wait dialog on a terminal, one per data generator: it does not block; the
// recording watches Finished.
class TerminalWaitDialog : public Lum::KAIDlgWait {
 public:
  explicit TerminalWaitDialog(std::shared_ptr<FinishBoard> board) : m_board(std::move(board)) {}
  bool Show() override { return true; }
  void Update() override {}
  void Finish() override {
    std::lock_guard lock(m_board->mutex);
    m_finished = true;
    ++m_board->finishes;
    m_board->changed.notify_all();
  }
  bool Finished() const {
    std::lock_guard lock(m_board->mutex);
    return m_finished;
  }

 private:
  const std::shared_ptr<FinishBoard> m_board;
  bool m_finished = false;  // (board's mutex)
};

std::string Seconds(Clock::duration span) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << std::chrono::duration<double>(span).count() << " s";
  return text.str();
}

std::vector<KACPlgPluginInfo> Select(const std::vector<std::string>& ids) {
  std::vector<KACPlgPluginInfo> installed = InstalledPlugins();
  if (ids.empty()) return installed;
  std::vector<KACPlgPluginInfo> selected;
  for (const std::string& id : ids) selected.push_back(FindPlugin(installed, id));
  return selected;
}

// A plug-in that gave no name, or failed to, is named by its ProgID (its CLSID without one):
// its files and the reports need a name of it.
KACPlgPluginInfo Named(KACPlgPluginInfo plugin) {
  if (plugin.GetDisplayName().empty()) {
    plugin.SetDisplayName(KCCuUtils::IndependentProgIdFromCLSID(plugin.GetClsid()));
  }
  return plugin;
}

Clock::duration FromSeconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The instant a recording of seconds that started at start ends; never for inf.
Clock::time_point EndOf(Clock::time_point start, double seconds) {
  if (std::isinf(seconds)) return Clock::time_point::max();
  return start + FromSeconds(seconds);
}

// The controller of one data generator, whose files the recording ends at its stop without a
// call into the plug-in.
class RecordingController : public KACPlgExternalDataGeneratorController {
 public:
  // [any thread, once New has returned]
  void EndAt(const KCGenGUID& clsid, const KCGenTimeDiff& length) {
    KACPlgExternalDataGeneratorThread* thread = nullptr;
    if (GetThread(clsid, &thread)) thread->EndAt(length);
  }
  // [any thread, once New has returned] For a plug-in left behind: its files are finished under
  // its worker's lock, so that nothing the worker still fetches lands beyond their count.
  void GiveUpFiles(const KCGenGUID& clsid) {
    KACPlgExternalDataGeneratorThread* thread = nullptr;
    if (GetThread(clsid, &thread)) thread->GiveUpFiles();
  }
};

// What the recording keeps of one plug-in for the report.
struct PluginRecord {
  KACPlgPluginInfo info;
  std::vector<std::pair<std::string, bool>> steps;  // event generators' step results
  std::vector<fs::path> files;                      // files that are there
  fs::path journal;  // an event generator's temporary file, while it is not finished
  std::vector<std::string> problems;
  bool isolated = false;  // in a surrogate process
  bool outage = false;    // its surrogate was lost
};

// A surrogate that was lost, as the platform tells it.
struct PlatformOutage {
  KCGenGUID clsid;
  std::int64_t time;  // microseconds since 1970
  std::string cause;
};

// Every outage of the process so far, in the order they happened.
std::vector<PlatformOutage> Outages() {
  std::vector<PlatformOutage> all;
  CoEnumOutages(
      [](void* context, REFCLSID clsid, std::int64_t time, const char* cause) {
        static_cast<std::vector<PlatformOutage>*>(context)->push_back(
            {clsid, time, cause != nullptr ? cause : "unknown cause"});
      },
      &all);
  return all;
}

// A surrogate that was lost, as recording.json lists it.
struct OutageRecord {
  std::string plugin;
  std::string clsid;
  KCGenTime time;
  std::string cause;
};

// A step posted to a plug-in whose result is not taken yet.
struct PostedStep {
  std::string name;
  PluginCaller::Ticket<bool> ticket;
};

// A plug-in driven on a call thread of its own, so that a call that hangs holds it alone.
struct DrivenPlugin {
  PluginRecord record;
  std::unique_ptr<PluginCaller> caller;
  bool reportsSteps = false;  // its steps' results go to recording.json
  std::deque<PostedStep> posted;
  bool toldLeftBehind = false;
};

struct EventPlugin : DrivenPlugin {
  std::shared_ptr<KACPlgComWrapperEeg> wrapper;  // until the thread is made
};

// A data generator has a controller of its own, so that the others' steps never wait for it.
struct DataPlugin : DrivenPlugin {
  std::unique_ptr<RecordingController> controller = std::make_unique<RecordingController>();
  std::unique_ptr<TerminalWaitDialog> dialog;  // kept: a controller left behind may hold it
  DataFiles files;                             // named by PreStart
  bool made = false;                           // New returned: its thread list stays as it is
};

class Recorder {
 public:
  explicit Recorder(const RecordOptions& options)
      : m_options(options),
        m_scheme(options.codingScheme.empty()
                     ? CodingScheme::Maps{}
                     : CodingScheme::ReadFile(PathFromUtf8(options.codingScheme)),
                 options.strict),
        m_pluginPath(PluginPath(options.pluginPath)),
        m_inProcessLimit(FromSeconds(options.callTimeout.value_or(kInProcessCallSeconds))),
        m_isolatedLimit(
            std::max(m_inProcessLimit, ProxyLimit() + FromSeconds(kProxyMarginSeconds))) {}

  int Run() {
    // Everything that can refuse the recording comes before the out folder is made.
    m_listingCaller = MakeCaller(AnyInstalledRunsIsolated());
    // Listing asks every plug-in to describe itself, which may hang as any call may.
    const std::size_t outagesBeforeListing = Outages().size();
    const auto plugins = m_listingCaller->Call<std::vector<KACPlgPluginInfo>>(
        "GetInfo", [ids = m_options.plugins] { return Select(ids); });
    if (!plugins) {
      throw CommandError(
          "the installed plug-ins could not be listed: one of them did not return "
          "from describing itself within " +
          Seconds(m_listingCaller->Limit()));
    }
    if (plugins->empty()) {
      throw CommandError("no plug-ins to record with; register some with 'lumplg register'");
    }
    RefuseRestartWithoutSurrogates(*plugins);
    Open(*plugins);
    TakeListingOutages(outagesBeforeListing);
    m_folder = std::make_unique<RecordingFolder>(m_options.out);
    m_out = m_folder->Path();
    m_eventFolder = m_out / ".events";
    std::error_code error;
    fs::create_directory(m_eventFolder, error);
    if (error) throw CommandError("cannot make " + m_eventFolder.string() + ": " + error.message());
    {
      const ElementRequests requests(m_eventThreads, m_scheme);
      m_window = requests.Window();
      MakeEventThreads();
      Report(kStateRecording);
      Drive();
    }
    CollectEventFiles();
    CollectDataFiles();
    CollectOutages(nullptr);
    // Every element request was answered once the requests' window was gone.
    if (const std::string missing = m_scheme.DescribeMissing(); !missing.empty()) {
      m_problems.push_back(missing);
    }
    Finish();
    PrintSummary();
    return ExitStatus();
  }

  bool LeftSomethingBehind() const {
    const auto abandoned = [](const DrivenPlugin* p) { return p->caller->IsAbandoned(); };
    const std::vector<const DrivenPlugin*> driven = Driven();
    return (m_listingCaller != nullptr && m_listingCaller->IsAbandoned()) ||
           std::any_of(driven.begin(), driven.end(), abandoned);
  }

 private:
  // The longest a proxy lets a call of the recording take before it ends the surrogate; twice
  // that with restarts, which the failed call makes within its limit once more.
  static Clock::duration ProxyLimit() {
    DWORD longest = 0;
    for (const DWORD kind : {CoCallKindPoll, CoCallKindLifecycle, CoCallKindCreate}) {
      longest = std::max(longest, CoGetCallTimeLimit(kind));
    }
    return std::chrono::milliseconds(longest) * (CoGetRestartAfterOutage() != 0 ? 2 : 1);
  }

  std::unique_ptr<PluginCaller> MakeCaller(bool isolated) const {
    // A second interrupt gives up a call that hangs, as it ends the wait for the last data.
    return std::make_unique<PluginCaller>(isolated ? m_isolatedLimit : m_inProcessLimit,
                                          [] { return KCGenConsoleInterrupt::Count() >= 2; });
  }

  // --restart brings back a plug-in whose surrogate was lost; where none runs in a surrogate it
  // could never do anything, and is refused rather than taken in silence.
  void RefuseRestartWithoutSurrogates(const std::vector<KACPlgPluginInfo>& plugins) const {
    const auto isolated = [](const KACPlgPluginInfo& p) { return RunsIsolated(p.GetClsid()); };
    if (!m_options.restart || std::any_of(plugins.begin(), plugins.end(), isolated)) return;
    throw CommandError(
        "--restart restarts plug-ins that run in a surrogate process, and none of this "
        "recording does: add --isolate, or register their server with --isolated");
  }

  // Every selected plug-in must open: a recording without one that was asked for is refused.
  void Open(const std::vector<KACPlgPluginInfo>& plugins) {
    for (const KACPlgPluginInfo& plugin : plugins) {
      const KCGenGUID clsid = plugin.GetClsid();
      const bool isolated = RunsIsolated(clsid);
      if (plugin.GetType() == Plg::ePluginTypeDataGenerator) {
        const std::string failure = OpenFailure(plugin);
        if (!failure.empty()) throw CannotOpen(plugin, failure);
        DataPlugin data;
        data.record = {Named(plugin), {}, {}, {}, {}, isolated};
        data.caller = MakeCaller(isolated);
        m_data.push_back(std::move(data));
        continue;
      }
      EventPlugin event;
      event.record = {Named(plugin), {}, {}, {}, {}, isolated};
      event.caller = MakeCaller(isolated);
      event.reportsSteps = true;
      auto wrapper = event.caller->Call<std::shared_ptr<KACPlgComWrapperEeg>>(
          "creation", [clsid] { return KACPlgService().GetExternalEventGeneratorThread(clsid); });
      if (!wrapper) throw CannotOpen(plugin, "its creation did not return");
      if (!(*wrapper)->IsValid()) throw CannotOpen(plugin, OpenFailure(plugin));
      event.wrapper = *wrapper;
      m_eventPlugins.push_back(std::move(event));
    }
  }

  static CommandError CannotOpen(const KACPlgPluginInfo& plugin, const std::string& reason) {
    // A plug-in that could not be created never gave a display name; the registry's name stands.
    const std::u16string name =
        plugin.GetDisplayName().empty() ? plugin.GetClassName() : plugin.GetDisplayName();
    return CommandError(Utf8(name) + " " + Utf8(plugin.GetClsid().ToString()) +
                        " cannot be opened: " + (reason.empty() ? "unknown reason" : reason));
  }

  // Construction calls no plug-in; the wrappers' last shares go on the plug-ins' own threads.
  void MakeEventThreads() {
    for (EventPlugin& plugin : m_eventPlugins) {
      m_eventThreads.push_back(std::make_unique<EventThread>(
          plugin.wrapper, plugin.record.info.GetClsid(), plugin.record.info.GetDisplayName(),
          m_eventFolder, m_window));
      plugin.wrapper.reset();
    }
  }

  // Every plug-in takes the step on its own thread, queued behind its earlier steps; none waits
  // for another.
  void EventStep(const char* name, const std::function<bool(EventThread&)>& step) {
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      EventThread* thread = m_eventThreads[i].get();
      Post(&m_eventPlugins[i], name, [thread, step] { return step(*thread); });
    }
  }

  void DataStep(const char* name, const std::function<bool(Controller&)>& step) {
    for (DataPlugin& plugin : m_data) {
      Controller* controller = plugin.controller.get();
      Post(&plugin, name, [controller, step] { return step(*controller); });
    }
  }

  void DataStep(const char* name, bool (Controller::*step)()) {
    DataStep(name, [step](Controller& c) { return (c.*step)(); });
  }

  void DataStep(const char* name, bool (Controller::*step)(const KCGenTime&),
                const KCGenTime& time) {
    DataStep(name, [step, time](Controller& c) { return (c.*step)(time); });
  }

  static void Post(DrivenPlugin* plugin, const char* name, std::function<bool()> call) {
    if (plugin->caller->IsAbandoned()) return;
    plugin->posted.push_back({name, plugin->caller->Post<bool>(name, std::move(call))});
  }

  // A call whose result the recording needs now; the plug-in's earlier steps come first.
  template <typename Result>
  std::optional<Result> CallOn(DrivenPlugin* plugin, const char* name,
                               std::function<Result()> call) {
    const std::optional<Result> result = plugin->caller->Call<Result>(name, std::move(call));
    TellLeftBehind(plugin);
    return result;
  }

  std::vector<DrivenPlugin*> Driven() {
    std::vector<DrivenPlugin*> all;
    for (EventPlugin& plugin : m_eventPlugins) all.push_back(&plugin);
    for (DataPlugin& plugin : m_data) all.push_back(&plugin);
    return all;
  }

  std::vector<const DrivenPlugin*> Driven() const {
    std::vector<const DrivenPlugin*> all;
    for (const EventPlugin& plugin : m_eventPlugins) all.push_back(&plugin);
    for (const DataPlugin& plugin : m_data) all.push_back(&plugin);
    return all;
  }

  // Takes the results of the steps that have ended, in their order, and tells of a plug-in that
  // ran past its call limit, ending the line first.
  void TakeEndedSteps(StatusLine* line = nullptr) {
    for (DrivenPlugin* plugin : Driven()) {
      plugin->caller->Check();
      while (!plugin->posted.empty() && plugin->caller->HasEnded(plugin->posted.front().ticket)) {
        TakeStep(plugin, plugin->posted.front());
        plugin->posted.pop_front();
      }
      TellLeftBehind(plugin, line);
    }
  }

  // Waits until every plug-in has ended the steps posted to it, or was left behind in one.
  void AwaitSteps() {
    for (DrivenPlugin* plugin : Driven()) {
      if (!plugin->posted.empty()) plugin->caller->Wait(plugin->posted.back().ticket);
    }
    TakeEndedSteps();
  }

  static void TakeStep(DrivenPlugin* plugin, const PostedStep& step) {
    const std::optional<bool> done = plugin->caller->Wait(step.ticket);
    if (!done || !plugin->reportsSteps) return;
    plugin->record.steps.emplace_back(step.name, *done);
    if (!*done) plugin->record.problems.push_back(step.name + " failed");
  }

  // Once, when the plug-in's caller was abandoned.
  static void TellLeftBehind(DrivenPlugin* plugin, StatusLine* line = nullptr) {
    if (plugin->toldLeftBehind || !plugin->caller->IsAbandoned()) return;
    plugin->toldLeftBehind = true;
    plugin->posted.clear();
    if (line != nullptr) line->Finish();
    LeftBehind(&plugin->record, plugin->caller->AbandonedIn(), plugin->caller->Limit());
  }

  static void LeftBehind(PluginRecord* plugin, const std::string& step, Clock::duration limit) {
    const std::string why =
        KCGenConsoleInterrupt::Count() >= 2
            ? "was given up in " + step + " (interrupted)"
            : "did not return from " + step + " within " + Seconds(limit) + "; left behind";
    plugin->problems.push_back(why);
    std::cerr << "lumplg: " << PrintableText(Utf8(plugin->info.GetDisplayName())) << " " << why
              << "\n";
  }

  // The plug-ins are made ready together and waited for; from the start on the recording goes
  // by its own instants: start and stop come to every plug-in at once, and one that has not
  // returned from a call gets its later steps queued behind it, until it is left behind.
  void Drive() {
    const std::u16string pluginPath = m_pluginPath;
    const HWND window = m_window;
    const std::u16string out = m_out.u16string();
    for (DataPlugin& plugin : m_data) {
      Controller* controller = plugin.controller.get();
      Post(&plugin, "New", [controller, pluginPath, descriptor = plugin.record.info, window, out] {
        controller->SetPluginPath(pluginPath);
        return controller->New({descriptor}, window, out);
      });
    }
    EventStep("New", [pluginPath](EventThread& t) { return t.New(pluginPath); });
    EventStep("PreStart", [](EventThread& t) { return t.PreStart(); });
    DataStep("PreStart", &Controller::PreStart);
    AwaitSteps();
    for (DataPlugin& plugin : m_data) plugin.made = !plugin.caller->IsAbandoned();
    TakeFileNames();
    Report(kStateRecording);
    m_start = KCGenTime::Now();
    m_started = true;
    m_startedAt = Clock::now();
    const KCGenTime start = m_start;
    EventStep("Start", [start](EventThread& t) { return t.Start(start); });
    DataStep("Start", &Controller::Start, start);
    EventStep("PostStart", [](EventThread& t) { return t.PostStart(); });
    DataStep("PostStart", &Controller::PostStart);
    Report(kStateRecording);
    Acquire();
    m_stop = KCGenTime::Now();
    m_stopped = true;
    EndFilesAt(m_stop - m_start);
    const KCGenTime stop = m_stop;
    EventStep("PreStop", [](EventThread& t) { return t.PreStop(); });
    DataStep("PreStop", &Controller::PreStop);
    EventStep("Stop", [stop](EventThread& t) { return t.Stop(stop); });
    DataStep("Stop", &Controller::Stop, stop);
    WaitForLastData();
    EventStep("PostStop", [](EventThread& t) { return t.PostStop(); });
    DataStep("PostStop", &Controller::PostStop);
    AwaitSteps();
    CollectRefusals();
    EventStep("PreClose", [](EventThread& t) { return t.PreClose(); });
    DataStep("PreClose", &Controller::PreClose);
    EventStep("Close", [](EventThread& t) { return t.Close(); });
    DataStep("Close", &Controller::Close);
    AwaitSteps();
  }

  // The stop is one instant for all: what a plug-in times later stays out of its files, also
  // when it has not returned from a call and its own Stop comes late or never.
  void EndFilesAt(const KCGenTimeDiff& length) {
    for (const auto& thread : m_eventThreads) thread->EndAt(length);
    for (DataPlugin& plugin : m_data) {
      if (plugin.made) plugin.controller->EndAt(plugin.record.info.GetClsid(), length);
    }
  }

  // What the host's checks kept out of the files is a loss, as validate fails it. Read once
  // the workers have ended, before Close lets go of the data threads.
  void CollectRefusals() {
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      if (m_eventPlugins[i].caller->IsAbandoned()) continue;
      AddRefusedReplies(&m_eventPlugins[i].record, m_eventThreads[i]->GetRefusedReplies());
    }
    struct Refusals {
      std::uint64_t replies = 0;
      std::map<std::int32_t, std::int64_t> samples;
    };
    for (DataPlugin& plugin : m_data) {
      Controller* controller = plugin.controller.get();
      const KCGenGUID clsid = plugin.record.info.GetClsid();
      const auto refusals =
          CallOn<Refusals>(&plugin, "GetDroppedSamples", [controller, clsid]() -> Refusals {
            return {controller->GetRefusedReplies(clsid), controller->GetDroppedSamples(clsid)};
          });
      if (!refusals) continue;
      AddRefusedReplies(&plugin.record, refusals->replies);
      for (const auto& [channel, samples] : refusals->samples) {
        plugin.record.problems.push_back("channel " + std::to_string(channel) + ": " +
                                         std::to_string(samples) +
                                         " samples dropped, more or later than its rate and the "
                                         "time recorded allow");
      }
    }
  }

  static void AddRefusedReplies(PluginRecord* plugin, std::uint64_t replies) {
    if (replies == 0) return;
    plugin->problems.push_back(std::to_string(replies) + (replies == 1 ? " reply" : " replies") +
                               " refused as inconsistent; 'lumplg validate' tells what is wrong");
  }

  // The journals and the data files are named by PreStart; recording.json lists them from then
  // on, so that `recover` finds them after a crash.
  void TakeFileNames() {
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      EventPlugin& plugin = m_eventPlugins[i];
      EventThread* thread = m_eventThreads[i].get();
      const auto journal =
          CallOn<fs::path>(&plugin, "GetPathZrs", [thread] { return thread->GetPathZrs(); });
      if (journal) plugin.record.journal = *journal;
    }
    for (DataPlugin& plugin : m_data) {
      Controller* controller = plugin.controller.get();
      const KCGenGUID clsid = plugin.record.info.GetClsid();
      const auto files = CallOn<DataFiles>(&plugin, "GetPhysFiles", [controller, clsid] {
        DataFiles files;
        controller->GetPhysFiles(clsid, &files);
        return files;
      });
      if (files) plugin.files = *files;
      for (const auto& file : plugin.files) plugin.record.files.push_back(file->GetPath());
    }
  }

  void Acquire() {
    if (std::isinf(m_options.seconds)) {
      std::cout << "Recording into " << m_out.string() << " until stopped (Ctrl-C)" << std::endl;
    } else {
      std::cout << "Recording " << m_options.seconds << " s into " << m_out.string()
                << " (Ctrl-C stops early)" << std::endl;
    }
    StatusLine line;
    const Clock::time_point end = EndOf(m_startedAt, m_options.seconds);
    while (Clock::now() < end && KCGenConsoleInterrupt::Count() == 0) {
      const Clock::duration elapsed = Clock::now() - m_startedAt;
      const std::string counts = LiveCounts();
      line.Show("recording " + Seconds(elapsed) + counts);
      line.Log("recording " + Seconds(elapsed) + Remaining(elapsed) + counts + " | " +
               std::to_string(m_outages.size()) + " outages");
      ReportNewWriteErrors(&line);
      if (CollectOutages(&line)) Report(kStateRecording);
      TakeEndedSteps(&line);
      RefreshReport();
      // The last tick is cut short, so that the recording stops at its length and not after.
      std::this_thread::sleep_until(std::min(Clock::now() + kScreenPace, end));
    }
    if (KCGenConsoleInterrupt::Count() > 0) {
      line.Finish();
      std::cout << "Interrupted (" << KCGenConsoleInterrupt::FirstName()
                << "): stopping the recording (once more ends the wait)" << std::endl;
    }
  }

  // Names that the coding scheme gained reach recording.json within a second, so that a crash
  // does not leave events whose element ids nobody can name.
  void RefreshReport() {
    if (Clock::now() - m_reportedAt < kReportPace) return;
    m_reportedAt = Clock::now();
    std::string scheme = m_scheme.ToJson().dump();
    if (scheme == m_reportedScheme) return;
    m_reportedScheme = std::move(scheme);
    Report(kStateRecording);
  }

  std::string Remaining(Clock::duration elapsed) const {
    if (std::isinf(m_options.seconds)) return "";
    const auto left = std::chrono::duration<double>(m_options.seconds) - elapsed;
    return ", " + Seconds(std::chrono::duration_cast<Clock::duration>(left)) + " left";
  }

  std::string LiveCounts() const {
    std::ostringstream text;
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      text << " | " << Utf8(m_eventPlugins[i].record.info.GetDisplayName()) << ": "
           << m_eventThreads[i]->GetEventCount() << " events";
    }
    for (const DataPlugin& plugin : m_data) {
      std::int64_t samples = 0;
      for (const auto& file : plugin.files) samples += file->GetNrOfSamplesWritten();
      text << " | " << Utf8(plugin.record.info.GetDisplayName()) << ": " << samples << " samples";
    }
    return text.str();
  }

  // A write error is told when it happens; the recording goes on with what it still can.
  void ReportNewWriteErrors(StatusLine* line) {
    std::vector<std::string> errors;
    for (const auto& thread : m_eventThreads) errors.push_back(Utf8(thread->GetWriteError()));
    for (const DataPlugin& plugin : m_data) {
      for (const auto& file : plugin.files) errors.push_back(Utf8(file->GetWriteError()));
    }
    for (const std::string& error : errors) {
      if (error.empty() || !m_toldWriteErrors.insert(error).second) continue;
      line->Finish();
      std::cerr << "lumplg: cannot write " << error << "; recording goes on" << std::endl;
    }
  }

  // Takes in the outages since the last look and tells them; true when there were any.
  bool CollectOutages(StatusLine* line) {
    const std::vector<PlatformOutage> all = Outages();
    const bool any = m_outagesSeen < all.size();
    if (any && line != nullptr) line->Finish();
    for (; m_outagesSeen < all.size(); ++m_outagesSeen) TakeOutage(all[m_outagesSeen]);
    return any;
  }

  // A plug-in of this recording that was lost while it described itself for the listing has had
  // an outage; the recording goes on with its own object. Other plug-ins' are not its concern.
  void TakeListingOutages(std::size_t before) {
    const std::vector<PlatformOutage> all = Outages();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (FindRecord(all[i].clsid) != nullptr) TakeOutage(all[i], true);
    }
    m_outagesSeen = all.size();
  }

  void TakeOutage(const PlatformOutage& outage, bool ofListing = false) {
    const KCGenTime time = KCGenTime::FromMicroseconds(outage.time);
    const std::string clsid = Utf8(outage.clsid.ToString());
    PluginRecord* plugin = FindRecord(outage.clsid);
    const std::string name = plugin != nullptr ? Utf8(plugin->info.GetDisplayName()) : clsid;
    m_outages.push_back({name, clsid, time, outage.cause});
    const std::string what = "outage " + When(time) + ": " + outage.cause;
    // A restarted plug-in lost a stretch, not the rest of the recording; one lost in the listing,
    // only the object that described it.
    const bool goesOn = ofListing || outage.cause.ends_with("; restarted");
    if (plugin != nullptr) {
      plugin->outage = !goesOn;
      plugin->problems.push_back(what);
    } else {
      m_problems.push_back("a plug-in of class " + clsid + ": " + what);
    }
    std::cerr << "lumplg: " << PrintableText(name + ": " + what) << "; the recording goes on "
              << (goesOn ? "with it" : "without it") << std::endl;
  }

  std::string When(const KCGenTime& time) const {
    if (!m_started || time < m_start) return "before the start";
    return Seconds(std::chrono::microseconds((time - m_start).GetMicroseconds())) +
           " into the recording";
  }

  PluginRecord* FindRecord(const KCGenGUID& clsid) {
    for (DrivenPlugin* plugin : Driven()) {
      if (plugin->record.info.GetClsid() == clsid) return &plugin->record;
    }
    return nullptr;
  }

  // Whether the last data of event generator i is still to come: its stop is under way, or its
  // transfer incomplete.
  bool EventAwaited(std::size_t i) const {
    const EventPlugin& plugin = m_eventPlugins[i];
    return !plugin.caller->IsAbandoned() &&
           (!plugin.posted.empty() || !m_eventThreads[i]->IsTransferComplete());
  }

  // Whether the wait of a data generator's controller has not finished.
  static bool DataAwaited(const DataPlugin& plugin) {
    return !plugin.caller->IsAbandoned() && !plugin.dialog->Finished();
  }

  // The awaited plug-ins.
  std::vector<const PluginRecord*> Awaited() const {
    std::vector<const PluginRecord*> awaited;
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      if (EventAwaited(i)) awaited.push_back(&m_eventPlugins[i].record);
    }
    for (const DataPlugin& plugin : m_data) {
      if (DataAwaited(plugin)) awaited.push_back(&plugin.record);
    }
    return awaited;
  }

  // True when some plug-in's last data is still awaited, and every such plug-in has lost its
  // surrogate: none of them can ever deliver it.
  static bool OnlyLostPluginsAwaited(const std::vector<const PluginRecord*>& awaited) {
    return !awaited.empty() && std::all_of(awaited.begin(), awaited.end(),
                                           [](const PluginRecord* p) { return p->outage; });
  }

  static std::string Names(const std::vector<const PluginRecord*>& plugins) {
    std::string names;
    for (const PluginRecord* plugin : plugins) {
      names += (names.empty() ? "" : ", ") + Utf8(plugin->info.GetDisplayName());
    }
    return names;
  }

  // Bounded by the stop instant: the wait limit counts from it, whichever plug-in is late.
  void WaitForLastData() {
    for (DataPlugin& plugin : m_data) {
      plugin.dialog = std::make_unique<TerminalWaitDialog>(m_finishBoard);
      TerminalWaitDialog* dialog = plugin.dialog.get();
      Controller* controller = plugin.controller.get();
      Post(&plugin, "StartWaitForLastData",
           [controller, dialog] { return controller->StartWaitForLastData(dialog); });
    }
    StatusLine line;
    const auto limit = std::chrono::duration<double>(m_options.waitLimit);
    const auto waitStart = Clock::now();
    std::uint64_t finishes = 0;
    for (;;) {
      // A data generator's finish wakes the wait at once; the rest is watched at the screen's
      // pace.
      {
        std::unique_lock lock(m_finishBoard->mutex);
        m_finishBoard->changed.wait_for(lock, kScreenPace,
                                        [&] { return m_finishBoard->finishes != finishes; });
        finishes = m_finishBoard->finishes;
      }
      TakeEndedSteps(&line);
      const std::vector<const PluginRecord*> awaited = Awaited();
      if (awaited.empty()) break;
      if (CollectOutages(&line)) Report(kStateRecording);
      if (OnlyLostPluginsAwaited(awaited)) {
        m_waitEnd = "outage";
        break;
      }
      if (Clock::now() - waitStart > limit) {
        m_waitEnd = "time limit";
        break;
      }
      if (KCGenConsoleInterrupt::Count() >= 2) {
        m_waitEnd = "interrupted";
        break;
      }
      const std::string waiting = "waiting " + Seconds(Clock::now() - waitStart) +
                                  " for the last data from " + Names(awaited);
      line.Show(waiting);
      line.Log(waiting);
      RefreshReport();
    }
    line.Finish();
    const std::string still = Names(Awaited());
    for (DataPlugin& plugin : m_data) {
      if (!DataAwaited(plugin)) continue;
      Controller* controller = plugin.controller.get();
      Post(&plugin, "FinishWaitForLastData", [controller] {
        controller->FinishWaitForLastData();
        return true;
      });
    }
    if (m_waitEnd == "outage") {
      // Each of them has its outage among its problems already.
      std::cout << "The wait for the last data ended early: only plug-ins that lost their "
                   "surrogate were still awaited\n";
    } else if (m_waitEnd != "complete") {
      std::cout << "The wait for the last data ended (" << m_waitEnd << ") before "
                << PrintableText(still) << " reported the transfer complete; what came is saved\n";
      m_problems.push_back("the wait for the last data ended (" + m_waitEnd + ") before " + still +
                           " reported the transfer complete");
    }
  }

  void CollectEventFiles() {
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      EventPlugin& plugin = m_eventPlugins[i];
      if (plugin.caller->IsAbandoned()) {
        // Its thread may still hold the journal: a copy is made from what it committed.
        RecoverJournal(&plugin.record, "its events up to its last mapping pass are saved");
        m_eventThreads[i].release();  // still in use by the thread that was left behind
        continue;
      }
      EventThread* thread = m_eventThreads[i].get();
      const std::string writeError = Utf8(thread->GetWriteError());
      if (writeError.empty()) {
        MoveEventFile(&plugin.record, thread->GetPathZrs());
      } else {
        plugin.record.problems.push_back("events: " + writeError);
        RecoverJournal(&plugin.record, "its events that reached the journal are saved");
      }
      // The plug-in's last share goes on its own thread, and may hang there too.
      CallOn<bool>(&plugin, "release", [thread = m_eventThreads[i].release()] {
        delete thread;
        return true;
      });
    }
    std::error_code ignored;
    fs::remove(m_eventFolder, ignored);  // only when nothing was left in it
  }

  void MoveEventFile(PluginRecord* plugin, const fs::path& written) {
    std::error_code error;
    if (written.empty() || !fs::is_regular_file(written, error)) {
      plugin->problems.push_back("no event-data file was written");
      return;
    }
    const fs::path target = FileFor(m_out, plugin->info.GetDisplayName(), u"zrs");
    fs::rename(written, target, error);
    if (error) {
      plugin->problems.push_back("cannot move " + written.string() + " to " + target.string() +
                                 ": " + error.message() + "; it stays where it is");
      plugin->files.push_back(written);
      return;
    }
    plugin->journal.clear();
    plugin->files.push_back(target);
  }

  void RecoverJournal(PluginRecord* plugin, const std::string& whatIsKept) {
    std::error_code error;
    if (plugin->journal.empty() || !fs::is_regular_file(plugin->journal, error)) {
      plugin->problems.push_back("its events are lost: no journal was written");
      return;
    }
    const fs::path target = FileFor(m_out, plugin->info.GetDisplayName(), u"zrs");
    // Without the mark a kill before the journal is gone only risks a copy: the events go on.
    MarkTarget(plugin->journal, target, nullptr);
    std::uint64_t events = 0;
    std::u16string why;
    const std::optional<KCGenTime> stop =
        m_stopped ? std::optional<KCGenTime>(m_stop) : std::nullopt;
    if (!KCZRSZrsJournal::Recover(plugin->journal.u16string(), target.u16string(), &events, &why,
                                  stop)) {
      plugin->problems.push_back("its events stay in the journal " + plugin->journal.string() +
                                 " (" + Utf8(why) + "); run 'lumplg recover " + m_out.string() +
                                 "' once it can be written");
      return;
    }
    plugin->problems.push_back(whatIsKept + " (" + std::to_string(events) + ")");
    plugin->files.push_back(target);
    RemoveJournal(plugin->journal);
    plugin->journal.clear();
  }

  // The mark last: while the journal is there, it names the file the journal's events are in.
  static void RemoveJournal(const fs::path& journal) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path file = journal;
      file += suffix;
      fs::remove(file, ignored);
    }
    fs::remove(TargetMarkerOf(journal), ignored);
  }

  void CollectDataFiles() {
    for (DataPlugin& plugin : m_data) {
      plugin.record.files.clear();  // listed as named while recording; now as they are
      const bool leftBehind = plugin.caller->IsAbandoned();
      if (leftBehind && plugin.made) plugin.controller->GiveUpFiles(plugin.record.info.GetClsid());
      for (const auto& file : plugin.files) CollectDataFile(&plugin.record, *file, leftBehind);
    }
  }

  void CollectDataFile(PluginRecord* plugin, const KCPhyPhysfile& file, bool leftBehind) {
    const fs::path& path = file.GetPath();
    if (leftBehind) {
      // Saved if its Start readied it, else its samples are flushed at every fetch and only the
      // header is left to finish.
      std::int64_t samples = 0;
      std::u16string why;
      if (!KCPhyPhysfile::CompleteUnsaved(path, &samples, &why)) {
        // Not listed: no reader could open it (a plug-in left behind before its Start readied
        // the file leaves its reserved name only).
        plugin->problems.push_back(path.filename().string() + ": " + Utf8(why));
        return;
      }
    }
    const std::string writeError = Utf8(file.GetWriteError());
    if (!writeError.empty()) plugin->problems.push_back(writeError);
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
      plugin->files.push_back(path);
    } else {
      plugin->problems.push_back(path.filename().string() + " was not made");
    }
  }

  std::string FileName(const fs::path& file) const {
    return fs::relative(file, m_out).generic_string();
  }

  nlohmann::json PluginJson(const PluginRecord& plugin) const {
    nlohmann::json files = nlohmann::json::array();
    for (const fs::path& file : plugin.files) files.push_back(FileName(file));
    nlohmann::json json = {{"kind", KindName(plugin.info.GetType())},
                           {"clsid", Utf8(plugin.info.GetClsid().ToString())},
                           {"name", Utf8(plugin.info.GetDisplayName())},
                           {"class_name", Utf8(plugin.info.GetClassName())},
                           {"files", files},
                           {"problems", plugin.problems},
                           {"activation", plugin.isolated ? "isolated" : "in-process"}};
    if (!plugin.journal.empty()) json["journal"] = FileName(plugin.journal);
    if (!plugin.steps.empty()) {
      nlohmann::json steps = nlohmann::json::object();
      for (const auto& [step, ok] : plugin.steps) steps[step] = ok;
      json["steps"] = steps;
    }
    return json;
  }

  std::vector<const PluginRecord*> AllPlugins() const {
    std::vector<const PluginRecord*> all;
    for (const EventPlugin& plugin : m_eventPlugins) all.push_back(&plugin.record);
    for (const DataPlugin& plugin : m_data) all.push_back(&plugin.record);
    return all;
  }

  std::vector<std::string> AllProblems() const {
    std::vector<std::string> all = m_problems;
    for (const PluginRecord* plugin : AllPlugins()) {
      for (const std::string& problem : plugin->problems) {
        all.push_back(Utf8(plugin->info.GetDisplayName()) + ": " + problem);
      }
    }
    if (!m_reportError.empty()) all.push_back("cannot write " + m_reportError);
    return all;
  }

  void Report(const char* state) {
    nlohmann::json plugins = nlohmann::json::array();
    nlohmann::json files = nlohmann::json::array();
    for (const PluginRecord* plugin : AllPlugins()) {
      plugins.push_back(PluginJson(*plugin));
      for (const fs::path& file : plugin->files) files.push_back(FileName(file));
    }
    const bool stopped = state != std::string(kStateRecording);
    nlohmann::json scheme = m_scheme.ToJson();
    scheme["file"] = m_options.codingScheme.empty() ? nlohmann::json(nullptr)
                                                    : nlohmann::json(m_options.codingScheme);
    nlohmann::json report = {
        {"state", state},
        {"start", m_started ? nlohmann::json(m_start.ToIso8601()) : nlohmann::json(nullptr)},
        {"stop", stopped ? nlohmann::json(m_stop.ToIso8601()) : nlohmann::json(nullptr)},
        {"start_us",
         m_started ? nlohmann::json(m_start.GetMicroseconds()) : nlohmann::json(nullptr)},
        {"stop_us", stopped ? nlohmann::json(m_stop.GetMicroseconds()) : nlohmann::json(nullptr)},
        {"wait", stopped ? nlohmann::json(m_waitEnd) : nlohmann::json(nullptr)},
        {"plugins", plugins},
        {"files", files},
        {"problems", stopped ? AllProblems() : std::vector<std::string>{}},
        {"outages", OutagesJson()},
        {"coding_scheme", scheme}};
    if (const char* signal = KCGenConsoleInterrupt::FirstName()) report["stopped_by"] = signal;
    std::string error;
    if (!WriteReport(m_out, report, &error) && m_reportError.empty()) {
      m_reportError = error;
      std::cerr << "lumplg: cannot write " << error << "\n";
    }
  }

  nlohmann::json OutagesJson() const {
    nlohmann::json outages = nlohmann::json::array();
    for (const OutageRecord& outage : m_outages) {
      outages.push_back({{"plugin", outage.plugin},
                         {"clsid", outage.clsid},
                         {"time", outage.time.ToIso8601()},
                         {"time_us", outage.time.GetMicroseconds()},
                         {"cause", outage.cause}});
    }
    return outages;
  }

  // The final recording.json also syncs the folder, and with it every file moved into it.
  void Finish() {
    Report(AllProblems().empty() ? kStateComplete : kStateIncomplete);
    m_folder.reset();
  }

  void PrintSummary() const {
    std::cout << "Recorded "
              << Seconds(std::chrono::microseconds((m_stop - m_start).GetMicroseconds()))
              << " into " << m_out.string() << "\n";
    for (const PluginRecord* plugin : AllPlugins()) {
      std::cout << "  " << PrintableText(Utf8(plugin->info.GetDisplayName())) << ":";
      if (plugin->files.empty()) std::cout << " no file";
      for (const fs::path& file : plugin->files) std::cout << " " << FileName(file);
      std::cout << "\n";
    }
    const std::vector<std::string> problems = AllProblems();
    if (problems.empty()) return;
    std::cerr << "lumplg: something was lost or failed:\n";
    for (const std::string& problem : problems) std::cerr << "  " << PrintableText(problem) << "\n";
  }

  int ExitStatus() const {
    if (!AllProblems().empty()) return kExitLost;
    return KCGenConsoleInterrupt::Count() > 0 ? kExitStoppedEarly : kExitComplete;
  }

  const RecordOptions& m_options;
  CodingScheme m_scheme;
  const std::u16string m_pluginPath;
  const Clock::duration m_inProcessLimit;
  const Clock::duration m_isolatedLimit;  // for calls into plug-ins in surrogates
  std::unique_ptr<RecordingFolder> m_folder;
  fs::path m_out;
  fs::path m_eventFolder;
  HWND m_window = nullptr;  // while the element requests are served
  std::vector<EventPlugin> m_eventPlugins;
  std::vector<std::unique_ptr<EventThread>> m_eventThreads;  // beside m_eventPlugins
  std::vector<DataPlugin> m_data;
  std::unique_ptr<PluginCaller> m_listingCaller;
  const std::shared_ptr<FinishBoard> m_finishBoard = std::make_shared<FinishBoard>();
  KCGenTime m_start;
  bool m_started = false;
  KCGenTime m_stop;
  bool m_stopped = false;
  Clock::time_point m_startedAt;
  std::string m_waitEnd = "complete";
  std::vector<std::string> m_problems;  // of the recording as a whole
  std::vector<OutageRecord> m_outages;
  std::size_t m_outagesSeen = 0;  // of the platform's outages, taken in or not ours
  std::set<std::string> m_toldWriteErrors;
  Clock::time_point m_reportedAt;
  std::string m_reportedScheme;
  std::string m_reportError;
};

}  // namespace

int Record(const RecordOptions& options) {
  // Before any plug-in is made, the listing's included.
  if (options.isolate) RequireSurrogates("--isolate");
  if (options.restart) RequireSurrogates("--restart");
  if (options.isolate) CoSetIsolateAll(1);
  if (options.restart) CoSetRestartAfterOutage(1);
  if (options.callTimeout) {
    // At least 1 ms: 0 would mean no limit at all.
    const auto ms = static_cast<DWORD>(std::clamp(*options.callTimeout * 1000.0, 1.0, 4.0e9));
    CoSetCallTimeLimit(CoCallKindPoll, ms);
    CoSetCallTimeLimit(CoCallKindLifecycle, ms);
  }
  const ComScope com;
  // The first interrupt stops the recording and saves everything; a second one also ends the
  // wait for the last data and gives up a plug-in call that has not returned.
  const KCGenConsoleInterrupt interrupts;
  auto recorder = std::make_unique<Recorder>(options);
  int status = kExitComplete;
  try {
    status = recorder->Run();
  } catch (const RecordingError& error) {
    if (!recorder->LeftSomethingBehind()) throw;
    std::cerr << "lumplg: " << PrintableText(error.what()) << "\n";
    status = ExitCodeOf(error);
  }
  if (recorder->LeftSomethingBehind()) {
    // A thread that never returned may still run in a plug-in: nothing it uses may be torn
    // down, so the process ends here, with everything saved.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace lumplg
