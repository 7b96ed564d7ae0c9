// The plug-ins of a recording session, each driven on a call thread of its own: the steps
// posted to them, what they left behind, and what the session keeps of each for its report.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/data_generator_controller.h"
#include "data/data_generator_thread.h"
#include "events/event_generator_thread.h"
#include "host/dialogs/wait_dialog.h"
#include "host/physfile/physfile.h"
#include "registry/plugin_info.h"
#include "session/plugin_caller.h"
#include "session/session_observer.h"

namespace lumplg {

class MarkerSource;

// What a session was asked to stop by; written from any thread or a signal handler.
struct StopRequests {
  std::atomic<int> count{0};
  std::atomic<const char*> by{nullptr};
};

// Where the wait dialogs of a recording tell that they finished, so that the recording wakes at
// once. Shared with the dialogs, which a controller left behind may still hold.
struct FinishBoard {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t finishes = 0;  // (mutex)
};

// The host's wait dialog, one per data generator: it does not block; the session watches
// Finished.
class SessionWaitDialog : public Lum::KAIDlgWait {
 public:
  explicit SessionWaitDialog(std::shared_ptr<FinishBoard> board) : m_board(std::move(board)) {}
  bool Show() override { return true; }
  void Update() override {}
  void Finish() override;
  bool Finished() const;

 private:
  const std::shared_ptr<FinishBoard> m_board;
  bool m_finished = false;  // (board's mutex)
};

// The controller of one data generator, whose files the recording ends at its stop without a
// call into the plug-in.
class RecordingController : public KACPlgExternalDataGeneratorController {
 public:
  // [any thread, once New has returned]
  void EndAt(const KCGenGUID& clsid, const KCGenTimeDiff& length);
  // [any thread, once New has returned] For a plug-in left behind: its files are finished under
  // its worker's lock, so that nothing the worker still fetches lands beyond their count.
  void GiveUpFiles(const KCGenGUID& clsid);
};

using DataFiles = std::vector<std::shared_ptr<KCPhyPhysfile>>;

// What the recording keeps of one plug-in for the report.
struct PluginRecord {
  KACPlgPluginInfo info;
  std::vector<std::pair<std::string, bool>> steps;  // event generators' step results
  std::vector<std::filesystem::path> files;         // files that are there
  std::filesystem::path journal;  // an event generator's temporary file, while not finished
  std::vector<std::string> problems;
  bool isolated = false;   // in a surrogate process
  bool outage = false;     // its surrogate was lost
  std::string activation;  // "in-process", "isolated" or "remote ADDR"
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
  // Its thread's last figures, kept for the report once the thread is let go.
  std::uint64_t events = 0;
  std::uint64_t refusedReplies = 0;
};

// A data generator has a controller of its own, so that the others' steps never wait for it.
struct DataPlugin : DrivenPlugin {
  std::unique_ptr<RecordingController> controller = std::make_unique<RecordingController>();
  std::unique_ptr<SessionWaitDialog> dialog;  // kept: a controller left behind may hold it
  DataFiles files;                            // named by PreStart
  std::vector<KACPlgFileFigures> figures;     // of its files' channels, from PreStart on
  bool made = false;                          // New returned: its thread list stays as it is
};

class SessionPlugins {
 public:
  using Controller = KACPlgExternalDataGeneratorController;
  using EventThread = KACPlgExternalEventGeneratorThread;

  using CallerMaker = std::function<std::unique_ptr<PluginCaller>(bool isolated)>;

  // Both outlive the object.
  SessionPlugins(SessionObserver& observer, const StopRequests& stops)
      : m_observer(observer), m_stops(stops) {}

  // Every selected plug-in must open: a recording without one that was asked for is refused
  // (RecordingError). An event generator is made on its caller's thread, as any call may hang.
  void Open(const std::vector<KACPlgPluginInfo>& plugins, const CallerMaker& makeCaller);
  // Construction calls no plug-in; the wrappers' last shares go on the plug-ins' own threads.
  void MakeEventThreads(const std::filesystem::path& folder, HWND window);

  // Every plug-in takes the step on its own thread, queued behind its earlier steps; none waits
  // for another.
  void EventStep(const char* name, const std::function<bool(EventThread&)>& step);
  void DataStep(const char* name, const std::function<bool(Controller&)>& step);
  void DataStep(const char* name, bool (Controller::*step)());
  void DataStep(const char* name, bool (Controller::*step)(const KCGenTime&),
                const KCGenTime& time);
  static void Post(DrivenPlugin* plugin, const char* name, std::function<bool()> call);

  // A call whose result the recording needs now; the plug-in's earlier steps come first.
  template <typename Result>
  std::optional<Result> CallOn(DrivenPlugin* plugin, const char* name,
                               std::function<Result()> call) {
    const std::optional<Result> result = plugin->caller->Call<Result>(name, std::move(call));
    TellLeftBehind(plugin);
    return result;
  }

  // Takes the results of the steps that have ended, in their order, and tells of a plug-in that
  // ran past its call limit.
  void TakeEndedSteps();
  // Waits until every plug-in has ended the steps posted to it, or was left behind in one.
  void AwaitSteps();

  // The journals and the data files are named by PreStart; recording.json lists them from then
  // on, so that `recover` finds them after a crash.
  void TakeFileNames();
  // The stop is one instant for all: what a plug-in times later stays out of its files, also
  // when it has not returned from a call and its own Stop comes late or never.
  void EndFilesAt(const KCGenTimeDiff& length);
  // What the host's checks kept out of the files is a loss, as validate fails it. Read once
  // the workers have ended, before Close lets go of the data threads.
  void CollectRefusals();

  std::vector<DrivenPlugin*> Driven();
  std::vector<const DrivenPlugin*> Driven() const;
  std::vector<const PluginRecord*> Records() const;
  PluginRecord* FindRecord(const KCGenGUID& clsid);
  // The plug-ins whose last data is still to come.
  std::vector<const PluginRecord*> Awaited() const;
  std::vector<LiveCount> LiveCounts() const;
  // The write errors of the files so far, empty ones included.
  std::vector<std::string> WriteErrors() const;
  bool AnyLeftBehind() const;

  std::vector<EventPlugin> events;
  std::vector<std::unique_ptr<EventThread>> eventThreads;  // beside events
  std::vector<DataPlugin> data;
  // The host's own event source, when the recording takes markers; listed after the plug-ins
  // in Records and LiveCounts.
  const MarkerSource* markers = nullptr;

 private:
  void TakeStep(DrivenPlugin* plugin, const PostedStep& step);
  // Once, when the plug-in's caller was abandoned.
  void TellLeftBehind(DrivenPlugin* plugin);
  bool EventAwaited(std::size_t i) const;

  SessionObserver& m_observer;
  const StopRequests& m_stops;
};

// The names of the plug-ins, ", "-separated.
std::string Names(const std::vector<const PluginRecord*>& plugins);

}  // namespace lumplg
