/*
 * Drives a recording's plug-ins through their steps and gathers what comes of them. Steps are
 * queued on each plug-in's own caller and their results taken later, by TakeEndedSteps without
 * waiting for running steps or by AwaitSteps after waiting, into the plug-in's record. A plug-in
 * whose caller was abandoned is told of once, loses its queued steps and gets no new ones. Event
 * generators and their threads sit in two vectors matched by index, so Open and then
 * MakeEventThreads come before anything that walks both.
 */
#include "session/session_plugins.h"

#include <algorithm>
#include <map>

#include "host/comutils/utils.h"
#include "recording/recording_error.h"
#include "recording/text_format.h"
#include "registry/service.h"
#include "session/marker_source.h"
#include "session/plugin_lookup.h"

namespace lumplg {

namespace {

// A plug-in that gave no name, or failed to, is named by its ProgID (its CLSID without one):
// its files and the reports need a name of it.
KACPlgPluginInfo Named(KACPlgPluginInfo plugin) {
  if (plugin.GetDisplayName().empty()) {
    plugin.SetDisplayName(KCCuUtils::IndependentProgIdFromCLSID(plugin.GetClsid()));
  }
  return plugin;
}

// Returned, not thrown, so that the throw stands in Open, where the end of the path can be seen.
RecordingError CannotOpen(const KACPlgPluginInfo& plugin, const std::string& reason) {
  // A plug-in that could not be created never gave a display name; the registry's name stands.
  const std::u16string name =
      plugin.GetDisplayName().empty() ? plugin.GetClassName() : plugin.GetDisplayName();
  return RecordingError(Utf8(name) + " " + Utf8(plugin.GetClsid().ToString()) +
                        " cannot be opened: " + (reason.empty() ? "unknown reason" : reason));
}

}  // namespace

// The flag and the count change under the one mutex that all dialogs of the board share, so a
// waiter on the board that compares finishes with the number it last saw cannot miss a dialog that
// finished in between.
void SessionWaitDialog::Finish() {
  std::lock_guard lock(m_board->mutex);
  m_finished = true;
  ++m_board->finishes;
  m_board->changed.notify_all();
}

bool SessionWaitDialog::Finished() const {
  std::lock_guard lock(m_board->mutex);
  return m_finished;
}

// A class ID for which GetThread finds no thread is passed over without an error.
void RecordingController::EndAt(const KCGenGUID& clsid, const KCGenTimeDiff& length) {
  KACPlgExternalDataGeneratorThread* thread = nullptr;
  if (GetThread(clsid, &thread)) thread->EndAt(length);
}

void RecordingController::GiveUpFiles(const KCGenGUID& clsid) {
  KACPlgExternalDataGeneratorThread* thread = nullptr;
  if (GetThread(clsid, &thread)) thread->GiveUpFiles();
}

// Goes through the plug-ins in the order given and throws at the first that cannot be opened; the
// ones before it stay in events and data. A data generator is checked through OpenFailure and not
// created by this method, while an event generator is created at once and its wrapper kept for
// MakeEventThreads.
void SessionPlugins::Open(const std::vector<KACPlgPluginInfo>& plugins,
                          const CallerMaker& makeCaller) {
  for (const KACPlgPluginInfo& plugin : plugins) {
    const KCGenGUID clsid = plugin.GetClsid();
    const bool isolated = RunsIsolated(clsid);
    const std::string activation = ActivationName(clsid);
    if (plugin.GetType() == Plg::ePluginTypeDataGenerator) {
      const std::string failure = OpenFailure(plugin);
      if (!failure.empty()) throw CannotOpen(plugin, failure);
      DataPlugin made;
      // Filled by position: the four empty braces are steps, files, journal and problems, and the
      // false is outage. A field added or moved in PluginRecord shifts these values, here and for
      // the event generators below.
      made.record = {Named(plugin), {}, {}, {}, {}, isolated, false, activation};
      made.caller = makeCaller(isolated);
      data.push_back(std::move(made));
      continue;
    }
    EventPlugin event;
    event.record = {Named(plugin), {}, {}, {}, {}, isolated, false, activation};
    event.caller = makeCaller(isolated);
    // Data generators keep the default false, so TakeStep leaves their results out of the record,
    // failures too.
    event.reportsSteps = true;
    // The class ID is captured by value, because a creation that hangs may still be running after
    // Open has thrown and its locals are gone.
    auto wrapper = event.caller->Call<std::shared_ptr<KACPlgComWrapperEeg>>(
        "creation", [clsid] { return KACPlgService().GetExternalEventGeneratorThread(clsid); });
    // No value means the call was given up; a wrapper that came back but is not valid is the other
    // failure, and there OpenFailure is asked for the reason.
    if (!wrapper) throw CannotOpen(plugin, "its creation did not return");
    if (!(*wrapper)->IsValid()) throw CannotOpen(plugin, OpenFailure(plugin));
    event.wrapper = *wrapper;
    events.push_back(std::move(event));
  }
}

// Adds one thread per event generator in the order of events, so that eventThreads[i] belongs to
// events[i]. A second call would append again and leave surplus threads without a partner.
void SessionPlugins::MakeEventThreads(const std::filesystem::path& folder, HWND window) {
  for (EventPlugin& plugin : events) {
    eventThreads.push_back(
        std::make_unique<EventThread>(plugin.wrapper, plugin.record.info.GetClsid(),
                                      plugin.record.info.GetDisplayName(), folder, window));
    // Given up here and not with the EventPlugin, so that this share is not the last one, let go
    // outside the plug-in's own thread.
    plugin.wrapper.reset();
  }
}

// The step runs after this method has returned, so the function is copied into the call, but the
// thread is held by a bare pointer: it has to outlive the call, also one that hangs.
void SessionPlugins::EventStep(const char* name, const std::function<bool(EventThread&)>& step) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    EventThread* thread = eventThreads[i].get();
    Post(&events[i], name, [thread, step] { return step(*thread); });
  }
}

// As with the event threads, the controller is captured as a bare pointer and must stay alive
// until the call has ended, even for a plug-in left behind.
void SessionPlugins::DataStep(const char* name, const std::function<bool(Controller&)>& step) {
  for (DataPlugin& plugin : data) {
    Controller* controller = plugin.controller.get();
    Post(&plugin, name, [controller, step] { return step(*controller); });
  }
}

void SessionPlugins::DataStep(const char* name, bool (Controller::*step)()) {
  DataStep(name, [step](Controller& c) { return (c.*step)(); });
}

// The time is copied into the call, as the caller's reference may be gone when the step's turn
// comes.
void SessionPlugins::DataStep(const char* name, bool (Controller::*step)(const KCGenTime&),
                              const KCGenTime& time) {
  DataStep(name, [step, time](Controller& c) { return (c.*step)(time); });
}

// The posted list mirrors the caller's queue, oldest first, which TakeEndedSteps and AwaitSteps
// rely on. An abandoned caller gets no entry, since no result would come to remove it.
void SessionPlugins::Post(DrivenPlugin* plugin, const char* name, std::function<bool()> call) {
  if (plugin->caller->IsAbandoned()) return;
  plugin->posted.push_back({name, plugin->caller->Post<bool>(name, std::move(call))});
}

void SessionPlugins::TakeEndedSteps() {
  for (DrivenPlugin* plugin : Driven()) {
    plugin->caller->Check();
    // Takes from the front and ends at the first step still running, so results reach the record
    // in the order posted. With three steps posted, the first ended and the second running, one is
    // taken and two stay.
    while (!plugin->posted.empty() && plugin->caller->HasEnded(plugin->posted.front().ticket)) {
      TakeStep(plugin, plugin->posted.front());
      plugin->posted.pop_front();
    }
    TellLeftBehind(plugin);
  }
}

void SessionPlugins::AwaitSteps() {
  for (DrivenPlugin* plugin : Driven()) {
    // The last ticket is enough, as a plug-in's steps run one after another on its thread. The
    // plug-ins are waited for in turn but work side by side, so steps of 2 s and 3 s take about 3
    // s together, not 5.
    if (!plugin->posted.empty()) plugin->caller->Wait(plugin->posted.back().ticket);
  }
  TakeEndedSteps();
}

// Reached for steps that have ended, so this Wait does not hold up the caller. A step ending with
// true is recorded; one ending with false is recorded and also adds a problem, such as "Stop
// failed" for a step named Stop. A step without a result adds nothing here, as TellLeftBehind
// reports the abandoned plug-in.
void SessionPlugins::TakeStep(DrivenPlugin* plugin, const PostedStep& step) {
  const std::optional<bool> done = plugin->caller->Wait(step.ticket);
  if (!done || !plugin->reportsSteps) return;
  plugin->record.steps.emplace_back(step.name, *done);
  if (!*done) plugin->record.problems.push_back(step.name + " failed");
}

// Run after every CallOn and in each pass of TakeEndedSteps; the flag keeps the problem and the
// observer's call from repeating.
void SessionPlugins::TellLeftBehind(DrivenPlugin* plugin) {
  if (plugin->toldLeftBehind || !plugin->caller->IsAbandoned()) return;
  plugin->toldLeftBehind = true;
  // Steps queued behind the hung call will bring no result, and left in the list they would make
  // AwaitSteps wait for them.
  plugin->posted.clear();
  const std::string step = plugin->caller->AbandonedIn();
  // From the second Stop on, a call is given up before its limit has run out, so the text then
  // names the interruption and not the time.
  const std::string why = m_stops.count >= 2
                              ? "was given up in " + step + " (interrupted)"
                              : "did not return from " + step + " within " +
                                    SecondsText(plugin->caller->Limit()) + "; left behind";
  plugin->record.problems.push_back(why);
  m_observer.OnLeftBehind(Utf8(plugin->record.info.GetDisplayName()), why);
}

// Call once, as paths are appended to the record and a second pass would list them twice. Each
// question is queued behind the plug-in's earlier steps, so it sees what PreStart has named if
// that was posted before.
void SessionPlugins::TakeFileNames() {
  for (std::size_t i = 0; i < events.size(); ++i) {
    EventPlugin& plugin = events[i];
    EventThread* thread = eventThreads[i].get();
    const auto journal = CallOn<std::filesystem::path>(&plugin, "GetPathZrs",
                                                       [thread] { return thread->GetPathZrs(); });
    if (journal) plugin.record.journal = *journal;
  }
  for (DataPlugin& plugin : data) {
    Controller* controller = plugin.controller.get();
    const KCGenGUID clsid = plugin.record.info.GetClsid();
    // The list is built inside the call and returned by value, so a call that comes back after it
    // was given up writes into nothing of this object. Without a result the plug-in's files stay
    // empty, and no path is listed.
    const auto files = CallOn<DataFiles>(&plugin, "GetPhysFiles", [controller, clsid] {
      DataFiles files;
      controller->GetPhysFiles(clsid, &files);
      return files;
    });
    if (files) plugin.files = *files;
    using Figures = std::vector<KACPlgFileFigures>;
    const auto figures = CallOn<Figures>(&plugin, "GetChannelFigures", [controller, clsid] {
      Figures figures;
      controller->GetChannelFigures(clsid, &figures);
      return figures;
    });
    if (figures) plugin.figures = *figures;
    for (const auto& file : plugin.files) plugin.record.files.push_back(file->GetPath());
  }
}

void SessionPlugins::EndFilesAt(const KCGenTimeDiff& length) {
  // Called directly and not posted: behind a hung call the end would come too late or not at all.
  for (const auto& thread : eventThreads) thread->EndAt(length);
  for (DataPlugin& plugin : data) {
    // Until New has returned, its thread may still be changing the controller's thread list, so
    // looking a thread up there would race with it.
    if (plugin.made) plugin.controller->EndAt(plugin.record.info.GetClsid(), length);
  }
}

namespace {

void AddRefusedReplies(PluginRecord* plugin, std::uint64_t replies) {
  if (replies == 0) return;
  plugin->problems.push_back(std::to_string(replies) + (replies == 1 ? " reply" : " replies") +
                             " refused as inconsistent; 'lumplg validate' tells what is wrong");
}

}  // namespace

// Event generators' counts are read straight from their threads, skipping abandoned ones; data
// generators are asked on their own call threads, where the question itself may be given up and
// then adds no refusals.
void SessionPlugins::CollectRefusals() {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].caller->IsAbandoned()) continue;
    AddRefusedReplies(&events[i].record, eventThreads[i]->GetRefusedReplies());
  }
  struct Refusals {
    std::uint64_t replies = 0;
    std::map<std::int32_t, std::int64_t> samples;
  };
  for (DataPlugin& plugin : data) {
    Controller* controller = plugin.controller.get();
    const KCGenGUID clsid = plugin.record.info.GetClsid();
    const auto refusals =
        CallOn<Refusals>(&plugin, "GetDroppedSamples", [controller, clsid]() -> Refusals {
          return {controller->GetRefusedReplies(clsid), controller->GetDroppedSamples(clsid)};
        });
    if (!refusals) continue;
    AddRefusedReplies(&plugin.record, refusals->replies);
    // One problem per channel: an entry of 150 under channel 2 reads "channel 2: 150 samples
    // dropped" and the reason.
    for (const auto& [channel, samples] : refusals->samples) {
      plugin.record.problems.push_back("channel " + std::to_string(channel) + ": " +
                                       std::to_string(samples) +
                                       " samples dropped, more or later than its rate and the "
                                       "time recorded allow");
    }
  }
}

// The pointers lead into events and data, so adding a plug-in to either vector may leave them
// dangling; use the list at once and do not keep it.
std::vector<DrivenPlugin*> SessionPlugins::Driven() {
  std::vector<DrivenPlugin*> all;
  for (EventPlugin& plugin : events) all.push_back(&plugin);
  for (DataPlugin& plugin : data) all.push_back(&plugin);
  return all;
}

std::vector<const DrivenPlugin*> SessionPlugins::Driven() const {
  std::vector<const DrivenPlugin*> all;
  for (const EventPlugin& plugin : events) all.push_back(&plugin);
  for (const DataPlugin& plugin : data) all.push_back(&plugin);
  return all;
}

std::vector<const PluginRecord*> SessionPlugins::Records() const {
  std::vector<const PluginRecord*> all;
  for (const DrivenPlugin* plugin : Driven()) all.push_back(&plugin->record);
  if (markers != nullptr) all.push_back(&markers->Record());
  return all;
}

// Searches the plug-ins but not the markers' record; null when none has the class ID, which the
// caller has to check.
PluginRecord* SessionPlugins::FindRecord(const KCGenGUID& clsid) {
  for (DrivenPlugin* plugin : Driven()) {
    if (plugin->record.info.GetClsid() == clsid) return &plugin->record;
  }
  return nullptr;
}

// Whether the last data of event generator i is still to come: its stop is under way, or its
// transfer incomplete.
bool SessionPlugins::EventAwaited(std::size_t i) const {
  const EventPlugin& plugin = events[i];
  // A step that has ended still counts until TakeEndedSteps removes it, so a loop waiting on
  // Awaited must call that too. An abandoned plug-in is not awaited, or the wait could go on for
  // data that never comes.
  return !plugin.caller->IsAbandoned() &&
         (!plugin.posted.empty() || !eventThreads[i]->IsTransferComplete());
}

std::vector<const PluginRecord*> SessionPlugins::Awaited() const {
  std::vector<const PluginRecord*> awaited;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (EventAwaited(i)) awaited.push_back(&events[i].record);
  }
  // The dialog must have been set for each data generator that is not abandoned, as it is used
  // without a null check.
  for (const DataPlugin& plugin : data) {
    // Whether the wait of the data generator's controller has not finished.
    if (!plugin.caller->IsAbandoned() && !plugin.dialog->Finished()) {
      awaited.push_back(&plugin.record);
    }
  }
  return awaited;
}

std::vector<LiveCount> SessionPlugins::LiveCounts() const {
  std::vector<LiveCount> counts;
  for (std::size_t i = 0; i < events.size(); ++i) {
    counts.push_back({Utf8(events[i].record.info.GetDisplayName()),
                      static_cast<std::int64_t>(eventThreads[i]->GetEventCount()), "events"});
  }
  for (const DataPlugin& plugin : data) {
    std::int64_t samples = 0;
    // Stays 0 until TakeFileNames has filled the files; after that, files with 500 and 250 samples
    // written show as 750.
    for (const auto& file : plugin.files) samples += file->GetNrOfSamplesWritten();
    counts.push_back({Utf8(plugin.record.info.GetDisplayName()), samples, "samples"});
  }
  if (markers != nullptr) counts.push_back({Utf8(MarkerSource::kName), markers->Count(), "events"});
  return counts;
}

// One entry per event thread, then one per data file, so the position tells the source: with two
// event threads, index 2 is the first data file. The list grows once TakeFileNames has brought the
// files.
std::vector<std::string> SessionPlugins::WriteErrors() const {
  std::vector<std::string> errors;
  for (const auto& thread : eventThreads) errors.push_back(Utf8(thread->GetWriteError()));
  for (const DataPlugin& plugin : data) {
    for (const auto& file : plugin.files) errors.push_back(Utf8(file->GetWriteError()));
  }
  return errors;
}

bool SessionPlugins::AnyLeftBehind() const {
  const std::vector<const DrivenPlugin*> driven = Driven();
  return std::any_of(driven.begin(), driven.end(),
                     [](const DrivenPlugin* p) { return p->caller->IsAbandoned(); });
}

std::string Names(const std::vector<const PluginRecord*>& plugins) {
  std::string names;
  for (const PluginRecord* plugin : plugins) {
    // The separator goes in front of a name once there is text before it: one plug-in gives "A",
    // two give "A, B", none an empty string.
    names += (names.empty() ? "" : ", ") + Utf8(plugin->info.GetDisplayName());
  }
  return names;
}

}  // namespace lumplg
