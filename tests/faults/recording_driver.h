// A host's recording, played by a test: the event generator threads and the data generator
// controller taken through one recording with the real test servers, element requests answered
// from a coding scheme that learns every name, and the wait for the last data ended by the host
// once its limit has passed, so that a recording ends in bounded time whatever a plug-in does.
// Before the recording the host asks each plug-in what a host's plug-in dialog asks: its
// description, its status and its settings dialog.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/data_generator_controller.h"
#include "events/event_generator_thread.h"
#include "events/event_thread_probe.h"
#include "host/dialogs/wait_dialog.h"
#include "host/physfile/physfile.h"
#include "host/physfile/physfile_reader.h"
#include "host/zrsfile/zrs_reader.h"
#include "platform/messages.h"
#include "plugins/test_server_control.h"
#include "registry/plugin_info.h"
#include "registry/plugin_utils.h"
#include "registry/service.h"
#include "support/com_scope.h"

namespace recording_driver {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct PluginUnderTest {
  TestServerKind kind;
  std::uint8_t index;
};

struct RecordingPlan {
  std::vector<PluginUnderTest> plugins;
  milliseconds length{600};
  // From the stop until the host gives up waiting for the last data.
  milliseconds waitLimit{5000};
};

struct PluginOutcome {
  PluginUnderTest plugin;
  // What each step reported: "Info", "Status" and "Settings" for both kinds, and the event
  // generator thread's lifecycle steps "New" ... "Close" for event generators.
  std::map<std::string, bool> steps;
  std::vector<fs::path> files;  // the .zrs of an event generator, the .pbi files of a data one
  std::uint64_t refused = 0;    // replies that the host refused
  std::map<std::int32_t, std::int64_t> dropped;  // samples dropped, by channel
};

struct RecordingOutcome {
  std::vector<PluginOutcome> plugins;  // in the plan's order
  // Every plug-in reported its transfer complete before the host's limit.
  bool waitComplete = false;
};

inline std::u16string DisplayName(const PluginUnderTest& plugin) {
  return TestAsciiToUtf16(TestClassName(plugin.kind, plugin.index));
}

inline KCGenGUID ClassId(const PluginUnderTest& plugin) {
  return KCGenGUID(TestClassId(plugin.kind, plugin.index));
}

// Answers the event threads' element requests on a thread of its own, as a host's window does.
// The window is that thread's own: on Windows only the thread that made a window reads it.
class ElementServer {
 public:
  using Threads = std::vector<std::unique_ptr<KACPlgExternalEventGeneratorThread>>;

  // threads may grow until the first event thread starts: the server reads them only for a
  // request, which a started thread posts.
  explicit ElementServer(const Threads& threads) : threads_(threads) {
    std::future<HWND> made = windowMade_.get_future();
    thread_ = std::thread([this] { Serve(); });
    window_ = made.get();
  }
  ~ElementServer() {
    stop_ = true;
    thread_.join();
  }
  ElementServer(const ElementServer&) = delete;
  ElementServer& operator=(const ElementServer&) = delete;

  // Destroyed with the server.
  HWND Window() const { return window_; }

 private:
  static constexpr DWORD kLookForStopMs = 20;

  void Serve() {
    constexpr UINT request = KACPlgExternalEventGeneratorThread::kElementRequestMessage;
    const HWND window = CreateMessageWindow();
    windowMade_.set_value(window);
    while (!stop_) {
      MSG message{};
      const BOOL got = GetMessageW(&message, window, request, request, kLookForStopMs);
      if (got == -1) break;
      if (got != TRUE) continue;
      for (const auto& thread : threads_) {
        if (thread->GetThreadId() == message.wParam) scheme_.Answer(*thread);
      }
    }
    DestroyWindow(window);
  }

  std::promise<HWND> windowMade_;
  HWND window_ = nullptr;
  const Threads& threads_;
  events_test::LearningCodingScheme scheme_;  // (server thread)
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A wait dialog that does not block; the host watches for Finish.
class WaitDialog : public Lum::KAIDlgWait {
 public:
  bool Show() override { return true; }
  void Update() override {}
  void Finish() override {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  bool WaitForFinish(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return finished_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
};

class Recording {
 public:
  Recording(const RecordingPlan& plan, const fs::path& folder)
      : plan_(plan),
        pluginPath_((folder / "plugins").u16string()),
        dataFolder_(folder / "data"),
        eventFolder_(folder / "events") {
    fs::create_directories(dataFolder_);
    fs::create_directories(eventFolder_);
    controller_.SetPluginPath(pluginPath_);
    for (const PluginUnderTest& plugin : plan.plugins)
      outcome_.plugins.push_back({plugin, {}, {}, 0, {}});
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  RecordingOutcome Run() {
    for (PluginOutcome& plugin : outcome_.plugins) AskBeforeRecording(plugin);
    {
      const ElementServer elements(threads_);
      window_ = elements.Window();
      Open();
      Drive();
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (!threads_[i]->GetPathZrs().empty()) EventOutcome(i).files = {threads_[i]->GetPathZrs()};
    }
    threads_.clear();
    return outcome_;
  }

 private:
  static constexpr milliseconds kWaitPace{20};

  void AskBeforeRecording(PluginOutcome& outcome) {
    const KCGenGUID clsid = ClassId(outcome.plugin);
    auto& steps = outcome.steps;
    if (outcome.plugin.kind == TestServerKind::kData) {
      steps["Info"] = controller_.IsEnabled(clsid);
      steps["Status"] = controller_.GetStatus(clsid) == Plg::eStatusReady;
      steps["Settings"] = controller_.InvokeEventGeneratorSettings(clsid, true);
      return;
    }
    const std::shared_ptr<KACPlgComWrapperEeg> plugin =
        service_.GetExternalEventGeneratorThread(clsid);
    KACPlgPluginInfo info(Plg::ePluginTypeEventGenerator, clsid, DisplayName(outcome.plugin));
    steps["Info"] = plugin->GetPlugInInfo(&info);
    const std::u16string folder = KACPlgUtils::CreatePluginPath(pluginPath_, clsid);
    plugin->LoadSettings(folder);
    steps["Status"] = plugin->GetStatus() == Plg::eStatusReady;
    plugin->SetMode(false);
    plugin->LoadSettings(folder);
    steps["Settings"] = plugin->ShowSettingsDialog(true) && plugin->SaveSettings(folder);
  }

  void Open() {
    for (std::size_t i = 0; i < plan_.plugins.size(); ++i) {
      const PluginUnderTest& plugin = plan_.plugins[i];
      const KCGenGUID clsid = ClassId(plugin);
      if (plugin.kind == TestServerKind::kData) {
        KACPlgPluginInfo descriptor(Plg::ePluginTypeDataGenerator, clsid, DisplayName(plugin));
        descriptor.SetDisplayName(DisplayName(plugin));
        dataDescriptors_.push_back(descriptor);
        continue;
      }
      threads_.push_back(std::make_unique<KACPlgExternalEventGeneratorThread>(
          service_.GetExternalEventGeneratorThread(clsid), clsid, DisplayName(plugin), eventFolder_,
          window_));
      eventOutcomes_.push_back(i);
    }
  }

  PluginOutcome& EventOutcome(std::size_t thread) {
    return outcome_.plugins[eventOutcomes_[thread]];
  }

  // The event threads take each step in turn, then the controller, as a host does.
  template <typename EventStep>
  void Step(const char* name, EventStep&& eventStep,
            bool (KACPlgExternalDataGeneratorController::*dataStep)()) {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      EventOutcome(i).steps[name] = eventStep(*threads_[i]);
    }
    if (dataStep != nullptr) (controller_.*dataStep)();
  }

  void Drive() {
    using Controller = KACPlgExternalDataGeneratorController;
    controller_.New(dataDescriptors_, window_, dataFolder_.u16string());
    Step(
        "New", [&](auto& t) { return t.New(pluginPath_); }, nullptr);
    Step(
        "PreStart", [](auto& t) { return t.PreStart(); }, &Controller::PreStart);
    const KCGenTime start = KCGenTime::Now();
    Step(
        "Start", [&](auto& t) { return t.Start(start); }, nullptr);
    controller_.Start(start);
    Step(
        "PostStart", [](auto& t) { return t.PostStart(); }, &Controller::PostStart);
    // The recording itself: the plug-ins deliver while the host does nothing.
    std::this_thread::sleep_for(plan_.length);
    Step(
        "PreStop", [](auto& t) { return t.PreStop(); }, &Controller::PreStop);
    const KCGenTime stop = KCGenTime::Now();
    Step(
        "Stop", [&](auto& t) { return t.Stop(stop); }, nullptr);
    controller_.Stop(stop);
    outcome_.waitComplete = WaitForLastData();
    CollectDataFiles();
    Step(
        "PostStop", [](auto& t) { return t.PostStop(); }, &Controller::PostStop);
    CollectRefusals();
    Step(
        "PreClose", [](auto& t) { return t.PreClose(); }, &Controller::PreClose);
    Step(
        "Close", [](auto& t) { return t.Close(); }, &Controller::Close);
  }

  bool EventsComplete() const {
    return std::all_of(threads_.begin(), threads_.end(),
                       [](const auto& thread) { return thread->IsTransferComplete(); });
  }

  // True when every plug-in completed before the limit; else the host ends the wait.
  bool WaitForLastData() {
    controller_.StartWaitForLastData(&dialog_);
    const auto deadline = std::chrono::steady_clock::now() + plan_.waitLimit;
    bool dataDone = false;
    for (;;) {
      dataDone = dialog_.WaitForFinish(kWaitPace);
      if (dataDone && EventsComplete()) return true;
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    if (!dataDone) controller_.FinishWaitForLastData();
    return false;
  }

  // Once the workers have ended, before Close lets go of the data threads.
  void CollectRefusals() {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      EventOutcome(i).refused = threads_[i]->GetRefusedReplies();
    }
    for (PluginOutcome& plugin : outcome_.plugins) {
      if (plugin.plugin.kind != TestServerKind::kData) continue;
      plugin.refused = controller_.GetRefusedReplies(ClassId(plugin.plugin));
      plugin.dropped = controller_.GetDroppedSamples(ClassId(plugin.plugin));
    }
  }

  void CollectDataFiles() {
    std::vector<std::shared_ptr<KCPhyPhysfile>> files;
    controller_.GetPhysFiles(&files);
    for (const auto& file : files) {
      const std::u16string name = file->GetPath().filename().u16string();
      for (PluginOutcome& plugin : outcome_.plugins) {
        if (plugin.plugin.kind == TestServerKind::kData &&
            name.starts_with(DisplayName(plugin.plugin) + u" c")) {
          plugin.files.push_back(file->GetPath());
        }
      }
    }
  }

  const RecordingPlan plan_;
  const std::u16string pluginPath_;
  const fs::path dataFolder_;
  const fs::path eventFolder_;
  const KACPlgService service_;
  HWND window_ = nullptr;
  // Kept until the controller is gone: a wait's dialog must outlive the wait.
  WaitDialog dialog_;
  KACPlgExternalDataGeneratorController controller_;
  std::vector<KACPlgPluginInfo> dataDescriptors_;
  ElementServer::Threads threads_;
  std::vector<std::size_t> eventOutcomes_;  // the plan index of each event thread
  RecordingOutcome outcome_;
};

// What a recording's files hold, read back with the host's readers.
struct FileCounts {
  bool readable = true;        // every file loaded; data files also saved
  std::int64_t records = 0;    // events, or samples with a value
  std::int64_t valueless = 0;  // value-less samples
};

inline FileCounts CountFiles(const PluginOutcome& plugin) {
  FileCounts counts;
  for (const fs::path& file : plugin.files) {
    if (plugin.plugin.kind == TestServerKind::kEvent) {
      KCZRSZrsReader reader(file.u16string());
      counts.readable = reader.Read() && counts.readable;
      counts.records += static_cast<std::int64_t>(reader.GetEvents().size());
      continue;
    }
    KCPhyPhysfileReader reader;
    counts.readable = reader.Load(file) && reader.IsFinished() && counts.readable;
    for (const KCPhysfileSample& sample : reader.GetSamples()) {
      ++(sample.HasValue() ? counts.records : counts.valueless);
    }
  }
  return counts;
}

// One whole recording on the calling thread, which gets COM of its own for it.
inline RecordingOutcome Record(const RecordingPlan& plan, const fs::path& folder) {
  const lum_test::ComScope com;
  Recording recording(plan, folder);
  return recording.Run();
}

}  // namespace recording_driver
