#include "recording.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "coding_scheme.h"
#include "data/data_generator_controller.h"
#include "data/data_generator_thread.h"
#include "element_requests.h"
#include "events/event_generator_thread.h"
#include "host/comutils/utils.h"
#include "host/dialogs/wait_dialog.h"
#include "host/general/console_interrupt.h"
#include "host/general/durable_file.h"
#include "host/physfile/physfile.h"
#include "host/zrsfile/zrs_journal.h"
#include "platform/surrogate_api.h"
#include "plugin_caller.h"
#include "plugin_lookup.h"
#include "recording/recording_folder.h"
#include "recording/recording_report.h"
#include "registry/service.h"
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

// The host's wait dialog on a terminal: it does not block; the recording watches Finished.
class TerminalWaitDialog : public Lum::KAIDlgWait {
 public:
  bool Show() override { return true; }
  void Update() override {}
  void Finish() override {
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
  }
  // True once Finish came; waits at most timeout for it.
  bool WaitForFinish(Clock::duration timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_finished; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_finished = false;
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

// The controller, asked also about one plug-in: the wait need not go on for a plug-in whose
// surrogate is gone while the others have delivered everything.
class RecordingController : public KACPlgExternalDataGeneratorController {
 public:
  // [while a wait runs, any thread] True also when the class has no thread.
  bool HasDeliveredAll(const KCGenGUID& clsid) {
    KACPlgExternalDataGeneratorThread* thread = nullptr;
    return !GetThread(clsid, &thread) || thread == nullptr || thread->IsTransferComplete();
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

struct EventPlugin {
  PluginRecord record;
  std::unique_ptr<PluginCaller> caller;
  std::shared_ptr<KACPlgComWrapperEeg> wrapper;  // until the thread is made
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
    m_dataCaller = MakeCaller(AnyInstalledRunsIsolated());
    // Listing asks every plug-in to describe itself, which may hang as any call may.
    const std::size_t outagesBeforeListing = Outages().size();
    const auto plugins = m_dataCaller->Call<std::vector<KACPlgPluginInfo>>(
        [ids = m_options.plugins] { return Select(ids); });
    if (!plugins) {
      throw CommandError(
          "the installed plug-ins could not be listed: one of them did not return "
          "from describing itself within " +
          Seconds(m_dataCaller->Limit()));
    }
    if (plugins->empty()) {
      throw CommandError("no plug-ins to record with; register some with 'lumplg register'");
    }
    RefuseRestartWithoutSurrogates(*plugins);
    Open(*plugins);
    TakeListingOutages(outagesBeforeListing);
    const bool dataIsolated =
        std::any_of(m_data.begin(), m_data.end(), [](const PluginRecord& p) { return p.isolated; });
    m_dataCaller->SetLimit(dataIsolated ? m_isolatedLimit : m_inProcessLimit);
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
    return (m_dataCaller != nullptr && m_dataCaller->IsAbandoned()) ||
           std::any_of(m_eventPlugins.begin(), m_eventPlugins.end(),
                       [](const EventPlugin& p) { return p.caller->IsAbandoned(); });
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
      if (plugin.GetType() == Plg::ePluginTypeDataGenerator) {
        const std::string failure = OpenFailure(plugin);
        if (!failure.empty()) throw CannotOpen(plugin, failure);
        m_dataDescriptors.push_back(Named(plugin));
        m_data.push_back({Named(plugin), {}, {}, {}, {}, RunsIsolated(plugin.GetClsid())});
        continue;
      }
      const KCGenGUID clsid = plugin.GetClsid();
      const bool isolated = RunsIsolated(clsid);
      EventPlugin event{{Named(plugin), {}, {}, {}, {}, isolated}, MakeCaller(isolated), nullptr};
      auto wrapper = event.caller->Call<std::shared_ptr<KACPlgComWrapperEeg>>(
          [clsid] { return KACPlgService().GetExternalEventGeneratorThread(clsid); });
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

  // Each event generator takes the step on its own thread, one after the other.
  void EventStep(const char* name, const std::function<bool(EventThread&)>& step) {
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      EventPlugin& plugin = m_eventPlugins[i];
      if (plugin.caller->IsAbandoned()) continue;
      EventThread* thread = m_eventThreads[i].get();
      const std::optional<bool> done =
          plugin.caller->Call<bool>([thread, step] { return step(*thread); });
      if (!done) {
        LeftBehind(&plugin.record, name, plugin.caller->Limit());
        continue;
      }
      plugin.record.steps.emplace_back(name, *done);
      if (!*done) plugin.record.problems.push_back(std::string(name) + " failed");
    }
  }

  // The data generators take each step together, through the controller, on one thread.
  template <typename Result>
  std::optional<Result> DataCall(const char* name, std::function<Result(Controller&)> call) {
    if (m_dataCaller->IsAbandoned()) return std::nullopt;
    Controller* controller = m_controller.get();
    auto done = m_dataCaller->Call<Result>([controller, call] { return call(*controller); });
    if (!done) {
      for (PluginRecord& plugin : m_data) LeftBehind(&plugin, name, m_dataCaller->Limit());
    }
    return done;
  }

  void DataStep(const char* name, bool (Controller::*step)()) {
    DataCall<bool>(name, [step](Controller& c) { return (c.*step)(); });
  }

  void DataStep(const char* name, bool (Controller::*step)(const KCGenTime&),
                const KCGenTime& time) {
    DataCall<bool>(name, [step, time](Controller& c) { return (c.*step)(time); });
  }

  void LeftBehind(PluginRecord* plugin, const char* step, Clock::duration limit) {
    const std::string why = KCGenConsoleInterrupt::Count() >= 2
                                ? "was given up in " + std::string(step) + " (interrupted)"
                                : "did not return from " + std::string(step) + " within " +
                                      Seconds(limit) + "; left behind";
    plugin->problems.push_back(why);
    std::cerr << "lumplg: " << PrintableText(Utf8(plugin->info.GetDisplayName())) << " " << why
              << "\n";
  }

  void Drive() {
    const std::u16string pluginPath = m_pluginPath;
    const std::vector<KACPlgPluginInfo> descriptors = m_dataDescriptors;
    const HWND window = m_window;
    const std::u16string out = m_out.u16string();
    DataCall<bool>("New", [pluginPath, descriptors, window, out](Controller& c) {
      c.SetPluginPath(pluginPath);
      return c.New(descriptors, window, out);
    });
    EventStep("New", [pluginPath](EventThread& t) { return t.New(pluginPath); });
    EventStep("PreStart", [](EventThread& t) { return t.PreStart(); });
    DataStep("PreStart", &Controller::PreStart);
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
    EventStep("PreStop", [](EventThread& t) { return t.PreStop(); });
    DataStep("PreStop", &Controller::PreStop);
    m_stop = KCGenTime::Now();
    const KCGenTime stop = m_stop;
    EventStep("Stop", [stop](EventThread& t) { return t.Stop(stop); });
    DataStep("Stop", &Controller::Stop, stop);
    WaitForLastData();
    EventStep("PostStop", [](EventThread& t) { return t.PostStop(); });
    DataStep("PostStop", &Controller::PostStop);
    CollectRefusals();
    EventStep("PreClose", [](EventThread& t) { return t.PreClose(); });
    DataStep("PreClose", &Controller::PreClose);
    EventStep("Close", [](EventThread& t) { return t.Close(); });
    DataStep("Close", &Controller::Close);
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
    std::vector<KCGenGUID> classes;
    for (const PluginRecord& plugin : m_data) classes.push_back(plugin.info.GetClsid());
    const auto refusals =
        DataCall<std::vector<Refusals>>("GetDroppedSamples", [classes](Controller& c) {
          std::vector<Refusals> all;
          for (const KCGenGUID& clsid : classes) {
            all.push_back({c.GetRefusedReplies(clsid), c.GetDroppedSamples(clsid)});
          }
          return all;
        });
    if (!refusals) return;
    for (std::size_t i = 0; i < m_data.size(); ++i) {
      AddRefusedReplies(&m_data[i], (*refusals)[i].replies);
      for (const auto& [channel, samples] : (*refusals)[i].samples) {
        m_data[i].problems.push_back("channel " + std::to_string(channel) + ": " +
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
      const auto journal = plugin.caller->Call<fs::path>([thread] { return thread->GetPathZrs(); });
      if (journal) plugin.record.journal = *journal;
    }
    std::vector<KCGenGUID> classes;
    for (const PluginRecord& plugin : m_data) classes.push_back(plugin.info.GetClsid());
    const auto files = DataCall<std::vector<DataFiles>>("GetPhysFiles", [classes](Controller& c) {
      std::vector<DataFiles> files(classes.size());
      for (std::size_t i = 0; i < classes.size(); ++i) c.GetPhysFiles(classes[i], &files[i]);
      return files;
    });
    if (files) m_dataFiles = *files;
    m_dataFiles.resize(m_data.size());
    for (std::size_t i = 0; i < m_data.size(); ++i) {
      for (const auto& file : m_dataFiles[i]) m_data[i].files.push_back(file->GetPath());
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
    for (std::size_t i = 0; i < m_data.size(); ++i) {
      std::int64_t samples = 0;
      for (const auto& file : m_dataFiles[i]) samples += file->GetNrOfSamplesWritten();
      text << " | " << Utf8(m_data[i].info.GetDisplayName()) << ": " << samples << " samples";
    }
    return text.str();
  }

  // A write error is told when it happens; the recording goes on with what it still can.
  void ReportNewWriteErrors(StatusLine* line) {
    std::vector<std::string> errors;
    for (const auto& thread : m_eventThreads) errors.push_back(Utf8(thread->GetWriteError()));
    for (const DataFiles& files : m_dataFiles) {
      for (const auto& file : files) errors.push_back(Utf8(file->GetWriteError()));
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
    for (EventPlugin& plugin : m_eventPlugins) {
      if (plugin.record.info.GetClsid() == clsid) return &plugin.record;
    }
    for (PluginRecord& plugin : m_data) {
      if (plugin.info.GetClsid() == clsid) return &plugin;
    }
    return nullptr;
  }

  // Whether the last data of event generator i is still to come.
  bool EventAwaited(std::size_t i) const {
    return !m_eventPlugins[i].caller->IsAbandoned() && !m_eventThreads[i]->IsTransferComplete();
  }

  bool EventsComplete() const {
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      if (EventAwaited(i)) return false;
    }
    return true;
  }

  // True when some plug-in's last data is still awaited, and every such plug-in has lost its
  // surrogate: none of them can ever deliver it.
  bool OnlyLostPluginsAwaited(bool dataDone) const {
    int lost = 0;
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      if (!EventAwaited(i)) continue;
      if (!m_eventPlugins[i].record.outage) return false;
      ++lost;
    }
    for (const PluginRecord& plugin : m_data) {
      if (dataDone || m_controller->HasDeliveredAll(plugin.info.GetClsid())) continue;
      if (!plugin.outage) return false;
      ++lost;
    }
    return lost > 0;
  }

  std::string StillDelivering(bool dataDone) const {
    std::string names;
    for (std::size_t i = 0; i < m_eventPlugins.size(); ++i) {
      if (!EventAwaited(i)) continue;
      names += (names.empty() ? "" : ", ") + Utf8(m_eventPlugins[i].record.info.GetDisplayName());
    }
    if (!dataDone) names += names.empty() ? "the data generators" : ", the data generators";
    return names;
  }

  void WaitForLastData() {
    // Kept for the whole run: a controller left behind may still hold it.
    m_dialog = std::make_unique<TerminalWaitDialog>();
    TerminalWaitDialog* dialog = m_dialog.get();
    DataCall<bool>("StartWaitForLastData",
                   [dialog](Controller& c) { return c.StartWaitForLastData(dialog); });
    StatusLine line;
    const auto limit = std::chrono::duration<double>(m_options.waitLimit);
    const auto waitStart = Clock::now();
    bool dataDone = false;
    for (;;) {
      // Once the data side is done only the event generators are watched, at the screen's pace.
      if (dataDone) {
        std::this_thread::sleep_for(kScreenPace);
      } else {
        dataDone = dialog->WaitForFinish(kScreenPace) || m_dataCaller->IsAbandoned();
      }
      if (dataDone && EventsComplete()) break;
      if (CollectOutages(&line)) Report(kStateRecording);
      if (OnlyLostPluginsAwaited(dataDone)) {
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
                                  " for the last data from " + StillDelivering(dataDone);
      line.Show(waiting);
      line.Log(waiting);
      RefreshReport();
    }
    line.Finish();
    if (!dataDone) {
      DataCall<bool>("FinishWaitForLastData", [](Controller& c) {
        c.FinishWaitForLastData();
        return true;
      });
    }
    if (m_waitEnd == "outage") {
      // Each of them has its outage among its problems already.
      std::cout << "The wait for the last data ended early: only plug-ins that lost their "
                   "surrogate were still awaited\n";
    } else if (m_waitEnd != "complete") {
      const std::string still = StillDelivering(dataDone);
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
      plugin.caller->Call<bool>([thread = m_eventThreads[i].release()] {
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
    if (!KCZRSZrsJournal::Recover(plugin->journal.u16string(), target.u16string(), &events, &why)) {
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
    const bool leftBehind = m_dataCaller->IsAbandoned();
    for (std::size_t i = 0; i < m_data.size(); ++i) {
      m_data[i].files.clear();  // listed as named while recording; now as they are
      for (const auto& file : m_dataFiles[i]) CollectDataFile(&m_data[i], *file, leftBehind);
    }
  }

  void CollectDataFile(PluginRecord* plugin, const KCPhyPhysfile& file, bool leftBehind) {
    const fs::path& path = file.GetPath();
    if (leftBehind) {
      // Its samples are flushed at every fetch; only the header is left to finish.
      std::int64_t samples = 0;
      std::u16string why;
      if (!KCPhyPhysfile::CompleteUnsaved(path, &samples, &why)) {
        plugin->problems.push_back(path.filename().string() + ": " + Utf8(why));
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
    for (const PluginRecord& plugin : m_data) all.push_back(&plugin);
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
  std::vector<KACPlgPluginInfo> m_dataDescriptors;
  std::vector<PluginRecord> m_data;
  std::vector<DataFiles> m_dataFiles;  // beside m_data, named by PreStart
  std::unique_ptr<PluginCaller> m_dataCaller;
  std::unique_ptr<RecordingController> m_controller = std::make_unique<RecordingController>();
  std::unique_ptr<TerminalWaitDialog> m_dialog;
  KCGenTime m_start;
  bool m_started = false;
  KCGenTime m_stop;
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
