/*
 * Drives one plug-in class through recordings and misuses and reports each outcome as pass, warn
 * or fail. A Session holds the plug-in object and names each call before making it, Steps collects
 * the calls that failed, and a ReplyChecker judges the data that came back. The recording helpers
 * fix the order of a recording: open, poll, stop, poll until complete, close. The public checks
 * combine these parts, release the object and only then report. CheckHostRecording is the
 * exception: it makes no calls itself but runs Record and reads the report that it wrote.
 */
#include "validate/checks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli_support.h"
#include "com/plugin_interfaces.h"
#include "host/comutils/utils.h"
#include "host/general/time.h"
#include "platform/com_api.h"
#include "recording.h"
#include "validate/replies.h"

namespace lumplg {
namespace {

using Clock = std::chrono::steady_clock;
// Also the base for other paces: StartTwice polls for three intervals, and the host's side of
// ConcurrentCalls waits a tenth of one.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Used for the wait after Stop, and again as the wait limit and call timeout of the host's
// recording.
constexpr auto kCompleteLimit = std::chrono::seconds(5);
constexpr auto kConcurrentRun = std::chrono::milliseconds(500);

tagKCIdtDateTime Now() {
  tagKCIdtDateTime now{};
  KCCuUtils::ConvertN2CDateTime(KCGenTime::Now(), &now);
  return now;
}

// One plug-in object, each call named to the parent before it is made.
class Session {
 public:
  // Creates the object with the interface that fits its kind. On failure m_plugin stays null, so a
  // check must look at Created() before it makes any other call. The report is kept by reference
  // and must outlive the session.
  Session(const ClassUnderTest& plugin, const ChildReport& report)
      : m_kind(plugin.kind), m_folder(plugin.folder), m_report(report) {
    const IID& iid =
        m_kind == PluginKind::kEvent ? IID_IExternalEventGenerator : IID_IExternalDataGenerator;
    void* object = nullptr;
    report.Calling("CoCreateInstance");
    m_created = CoCreateInstance(plugin.clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &object);
    // Success without an object counts as a failure, so a successful Created() guarantees a
    // pointer to call.
    if (SUCCEEDED(m_created) && object == nullptr) m_created = E_POINTER;
    if (FAILED(m_created)) return;
    if (m_kind == PluginKind::kEvent) {
      m_events = static_cast<IExternalEventGenerator*>(object);
      // The same object under its base interface, without a further AddRef: the session holds one
      // reference, whichever pointer is used.
      m_plugin = m_events;
    } else {
      m_data = static_cast<IExternalDataGenerator*>(object);
      m_plugin = m_data;
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  HRESULT Created() const { return m_created; }
  PluginKind Kind() const { return m_kind; }
  const std::u16string& Folder() const { return m_folder; }

  // The name goes out first, so that when a call crashes or hangs, the last name reported is the
  // one to blame.
  HRESULT Call(const std::string& name, const std::function<HRESULT(IExternalGenerator&)>& call) {
    m_report.Calling(name);
    return call(*m_plugin);
  }
  HRESULT Notify(std::int32_t code) {
    return Call("Notify(" + std::to_string(code) + ")",
                [code](IExternalGenerator& p) { return p.Notify(code); });
  }
  HRESULT Start() {
    return Call("Start", [](IExternalGenerator& p) { return p.Start(Now()); });
  }
  HRESULT Stop() {
    return Call("Stop", [](IExternalGenerator& p) { return p.Stop(Now()); });
  }
  HRESULT Status(std::int32_t* status) {
    return Call("GetStatus", [status](IExternalGenerator& p) { return p.GetStatus(status); });
  }
  HRESULT LoadSettings(const std::u16string& folder) {
    return Call("LoadSettings",
                [&folder](IExternalGenerator& p) { return p.LoadSettings(folder.c_str()); });
  }

  // A data generator's channels; nothing for an event generator.
  void Channels(ReplyChecker& replies) {
    if (m_kind != PluginKind::kData) return;
    std::int32_t count = 0;
    KACPlgChannelRecord* channels = nullptr;
    m_report.Calling("GetChannels");
    // The reply goes to the checker whether the call succeeded or not; judging the result together
    // with count and pointer is the checker's work.
    const HRESULT hr = m_data->GetChannels(&count, &channels);
    replies.Channels(hr, count, channels);
  }

  // One poll of the worker thread; true once the plug-in said it delivered everything.
  bool Poll(ReplyChecker& replies) {
    std::int32_t count = 0;
    boolean complete = 0;
    HRESULT hr;
    if (m_kind == PluginKind::kEvent) {
      KACPlgEventRecord* events = nullptr;
      m_report.Calling("GetEvents");
      hr = m_events->GetEvents(&count, &events, &complete);
      replies.Events(hr, count, events);
    } else {
      KACPlgDataRecord* data = nullptr;
      m_report.Calling("GetData");
      hr = m_data->GetData(&count, &data, &complete);
      replies.Data(hr, count, data);
    }
    // The flag counts only when the call succeeded; a failed call may have left anything in it.
    return SUCCEEDED(hr) && complete != 0;
  }

  // The count that the last Release left; 0 when the object is gone.
  ULONG Release() {
    m_report.Calling("Release");
    const ULONG left = m_plugin->Release();
    m_plugin = nullptr;
    return left;
  }

 private:
  const PluginKind m_kind;
  const std::u16string m_folder;
  const ChildReport& m_report;
  HRESULT m_created = E_FAIL;
  IExternalGenerator* m_plugin = nullptr;
  IExternalEventGenerator* m_events = nullptr;
  IExternalDataGenerator* m_data = nullptr;
};

// The lifecycle steps that failed, in their order.
class Steps {
 public:
  // Only records the failure. The sequence goes on, so a plug-in that refuses one step still gets
  // the later ones, and First() names the earliest failure.
  void Expect(const std::string& step, HRESULT hr) {
    if (FAILED(hr)) m_failed.push_back(step + " failed (" + Hex(hr) + ")");
  }
  bool Ok() const { return m_failed.empty(); }
  std::string First() const { return m_failed.empty() ? "" : m_failed.front(); }

 private:
  std::vector<std::string> m_failed;
};

void NotifyStep(Session& session, Steps& steps, std::int32_t code) {
  steps.Expect("Notify(" + std::to_string(code) + ")", session.Notify(code));
}

// The worker thread's opening, as the host makes it, up to PostStart.
void StartRecording(Session& session, Steps& steps, ReplyChecker& replies) {
  // The order of the first two steps depends on the kind: an event generator gets its mode before
  // its settings, a data generator its settings before its mode.
  const auto setMode = [&] {
    steps.Expect("SetMode(1)", session.Call("SetMode(1)", [](IExternalGenerator& p) {
      return p.SetMode(kPlgModeRecord);
    }));
  };
  const auto load = [&] { steps.Expect("LoadSettings", session.LoadSettings(session.Folder())); };
  if (session.Kind() == PluginKind::kEvent) {
    setMode();
    load();
  } else {
    load();
    setMode();
  }
  NotifyStep(session, steps, kPlgNotifyNew);
  NotifyStep(session, steps, kPlgNotifyPreStart);
  // Asked before Start and again after it, so that the checker sees the channels from both sides
  // of the start.
  session.Channels(replies);
  NotifyStep(session, steps, kPlgNotifyStart);
  steps.Expect("Start", session.Start());
  session.Channels(replies);
  NotifyStep(session, steps, kPlgNotifyPostStart);
}

// Ignores the complete flag, which means something only after the stop. The time is tested before
// each poll, so a length of 300 ms gives about three polls: at 0, 100 and 200 ms.
void PollFor(Session& session, ReplyChecker& replies, Clock::duration length) {
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    session.Poll(replies);
    std::this_thread::sleep_for(kPollInterval);
  }
}

void StopRecording(Session& session, Steps& steps) {
  NotifyStep(session, steps, kPlgNotifyPreStop);
  NotifyStep(session, steps, kPlgNotifyStop);
  steps.Expect("Stop", session.Stop());
}

// Polls at least once and at most about 50 times, 5 s at 100 ms each. A call that is slow to
// return can stretch this, as the time is tested only between polls.
bool PollUntilComplete(Session& session, ReplyChecker& replies) {
  const auto end = Clock::now() + kCompleteLimit;
  while (Clock::now() < end) {
    if (session.Poll(replies)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

void CloseRecording(Session& session, Steps& steps) {
  NotifyStep(session, steps, kPlgNotifyPostStop);
  NotifyStep(session, steps, kPlgNotifyPreClose);
  NotifyStep(session, steps, kPlgNotifyClose);
}

// The count is for the whole process, so only the difference between two readings says anything
// about the plug-in.
std::uint64_t LiveBlocks() {
  CoTaskMemStats stats{};
  CoTaskMemGetStats(&stats);
  return stats.liveBlocks;
}

// Turns a checker's verdict into a result: a problem becomes the detail of a fail, no problem
// gives a pass with the given text.
CheckResult Verdict(const std::string& name, const std::optional<std::string>& problem,
                    const std::string& passed) {
  return problem ? CheckResult{name, "fail", *problem} : CheckResult{name, "pass", passed};
}

// A failing call is the plug-in's right after a host's mistake, worth a warning.
CheckResult Survived(const std::string& name, const Steps& steps) {
  if (steps.Ok()) return {name, "pass", "every call succeeded"};
  return {name, "warn", steps.First() + "; allowed, but a host may not expect it"};
}

CheckResult NotCreated(const std::string& name, HRESULT hr) {
  return {name, "fail",
          "CoCreateInstance failed (" + Hex(hr) + "): " + Utf8(KCCuUtils::GetLastErrorText())};
}

// Sends a stop and a close to a plug-in that was loaded but never started. No data is read, so
// there is no reply that could be corrupt.
std::optional<std::string> StopWithoutStart(Session& session, Steps& steps) {
  steps.Expect("LoadSettings", session.LoadSettings(session.Folder()));
  NotifyStep(session, steps, kPlgNotifyNew);
  NotifyStep(session, steps, kPlgNotifyStop);
  steps.Expect("Stop", session.Stop());
  NotifyStep(session, steps, kPlgNotifyPreClose);
  NotifyStep(session, steps, kPlgNotifyClose);
  return std::nullopt;
}

// Repeats only the start notification and Start after a complete opening, then polls, stops and
// closes as usual. Whether the transfer completes is not judged here; the verdict is on the
// replies alone.
std::optional<std::string> StartTwice(Session& session, Steps& steps) {
  ReplyChecker replies;
  StartRecording(session, steps, replies);
  NotifyStep(session, steps, kPlgNotifyStart);
  steps.Expect("Start (again)", session.Start());
  PollFor(session, replies, kPollInterval * 3);
  StopRecording(session, steps);
  PollUntilComplete(session, replies);
  CloseRecording(session, steps);
  return replies.Verdict();
}

std::optional<std::string> NotifyOutOfSequence(Session& session, Steps& steps) {
  for (const std::int32_t code :
       {kPlgNotifyClose, kPlgNotifyPostStart, kPlgNotifyPostStop, kPlgNotifyStop, kPlgNotifyPreStop,
        kPlgNotifyStart, kPlgNotifyHideWindow, kPlgNotifyShowWindow, kPlgNotifyNew,
        kPlgNotifyPreStart, kPlgNotifyPreClose, 42}) {
    // A refused code does not end the loop, so the plug-in gets the whole list in this order.
    NotifyStep(session, steps, code);
  }
  return std::nullopt;
}

std::optional<std::string> SettingsOnMissingFolder(Session& session, Steps& steps) {
  // Two levels below the data folder, so that not even the parent of the folder exists.
  const std::u16string missing = session.Folder() + u"/missing/folder";
  steps.Expect("LoadSettings", session.LoadSettings(missing));
  steps.Expect("SaveSettings", session.Call("SaveSettings", [&missing](IExternalGenerator& p) {
    return p.SaveSettings(missing.c_str());
  }));
  return std::nullopt;
}

// The host's thread asks for the status (and the channels) while the worker polls.
std::optional<std::string> ConcurrentCalls(Session& session, Steps& steps) {
  ReplyChecker pollReplies;
  // A checker of its own for each thread also means that neither is used by two threads at once.
  ReplyChecker hostReplies;
  // The worker's checker knows the channels of the opening; the host's learns its own.
  StartRecording(session, steps, pollReplies);
  // The lambda holds references to locals of this function, so the thread has to be joined before
  // they go.
  std::thread worker([&] { PollFor(session, pollReplies, kConcurrentRun); });
  const auto end = Clock::now() + kConcurrentRun;
  while (Clock::now() < end) {
    std::int32_t status = 0;
    // The result is ignored on purpose of the test: what counts is that the call overlaps with a
    // poll. At 10 ms a round, about 50 rounds meet about 5 polls in the 500 ms.
    session.Status(&status);
    session.Channels(hostReplies);
    std::this_thread::sleep_for(kPollInterval / 10);
  }
  // From here on a single thread calls the plug-in again, and pollReplies can be used by this
  // thread without a lock.
  worker.join();
  StopRecording(session, steps);
  PollUntilComplete(session, pollReplies);
  CloseRecording(session, steps);
  // With problems on both sides, only the one from the polling is reported.
  if (auto problem = pollReplies.Verdict()) return problem;
  return hostReplies.Verdict();
}

// A misuse passes when the plug-in survives it with its replies intact.
struct Misuse {
  std::string name;
  std::optional<std::string> (*run)(Session& session, Steps& steps);  // a corrupt reply
  bool failingIsRight;  // a failing call is the answer, not worth a warning
};

// The one place where a misuse is added. Its name is both the title in the report and the key by
// which CheckMisuse finds it, so names must differ.
const std::vector<Misuse>& Misuses() {
  static const std::vector<Misuse> misuses = {
      {"stop without start", &StopWithoutStart, false},
      {"start twice", &StartTwice, false},
      {"notify out of sequence", &NotifyOutOfSequence, false},
      {"settings on a missing folder", &SettingsOnMissingFolder, true},
      {"concurrent calls", &ConcurrentCalls, false}};
  return misuses;
}

}  // namespace

std::string Hex(HRESULT hr) {
  // "0x" and eight digits with the terminator take 11 characters. The cast prints a failing
  // HRESULT, which is negative, as its plain bit pattern.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Makes all its calls and releases the object before it judges anything, and reports exactly one
// result. Wrong content is tested before failed calls, so a fail is never hidden behind a warning.
void CheckDescriptions(const ClassUnderTest& plugin, const ChildReport& report) {
  const ComScope com;
  Session session(plugin, report);
  if (FAILED(session.Created())) {
    return report.Result(NotCreated("descriptions", session.Created()));
  }
  KACPlgDescription description{};
  const HRESULT info =
      session.Call("GetInfo", [&](IExternalGenerator& p) { return p.GetInfo(&description); });
  session.LoadSettings(plugin.folder);
  std::int32_t status = -1;
  const HRESULT statusResult = session.Status(&status);
  session.Release();
  // Searches no further than the array. A text that fills it without a zero would lead a
  // conversion past its end, so the conversion for the pass text comes only after this test.
  const auto terminated = [](const char16_t* text) {
    return std::find(text, text + kPlgTextLength, u'\0') != text + kPlgTextLength;
  };
  if (SUCCEEDED(info) && !(terminated(description.displayName) && terminated(description.company) &&
                           terminated(description.copyright) && terminated(description.version))) {
    return report.Result({"descriptions", "fail", "GetInfo gave a text without a terminator"});
  }
  if (SUCCEEDED(statusResult) && (status < kPlgStatusUndefined || status > kPlgStatusReady)) {
    return report.Result(
        {"descriptions", "fail", "GetStatus gave the unknown status " + std::to_string(status)});
  }
  if (FAILED(info)) {
    // A call that fails outright is only a warning: the plug-in gave no answer, but no wrong one
    // either.
    return report.Result({"descriptions", "warn", "GetInfo failed (" + Hex(info) + ")"});
  }
  if (FAILED(statusResult)) {
    return report.Result({"descriptions", "warn", "GetStatus failed (" + Hex(statusResult) + ")"});
  }
  report.Result({"descriptions", "pass",
                 "\"" + Utf8(KCCuUtils::ConvertC2NString(description.displayName)) + "\", status " +
                     std::to_string(status)});
}

const std::vector<std::string>& RecordingChecks() {
  // The same names in the same order as the results of CheckRecording; change both together.
  static const std::vector<std::string> checks = {"lifecycle", "transfer complete", "replies",
                                                  "task memory", "references"};
  return checks;
}

void CheckRecording(const ClassUnderTest& plugin, double seconds, const ChildReport& report) {
  const ComScope com;
  // Read before the object exists, so that what its creation allocates and never frees is counted
  // too.
  const std::uint64_t blocksBefore = LiveBlocks();
  Session session(plugin, report);
  // Without an object none of the other checks can run, so "lifecycle" alone is reported.
  if (FAILED(session.Created())) return report.Result(NotCreated("lifecycle", session.Created()));
  Steps steps;
  ReplyChecker replies;
  StartRecording(session, steps, replies);
  // For 2.0 seconds this makes about 20 polls, fewer when the plug-in answers slowly.
  PollFor(session, replies,
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  StopRecording(session, steps);
  const bool complete = PollUntilComplete(session, replies);
  CloseRecording(session, steps);
  // Released before the second count, so that blocks the object frees as it goes are not held
  // against it.
  const ULONG left = session.Release();
  const std::uint64_t blocksAfter = LiveBlocks();

  // Nothing is reported until every call is over. A crash anywhere above therefore leaves all five
  // checks without a result of their own.
  report.Result(steps.Ok() ? CheckResult{"lifecycle", "pass", "every step succeeded in order"}
                           : CheckResult{"lifecycle", "fail", steps.First()});
  report.Result(complete
                    ? CheckResult{"transfer complete", "pass", "complete after the stop"}
                    : CheckResult{"transfer complete", "fail",
                                  "no complete flag within " +
                                      std::to_string(kCompleteLimit.count()) + " s after Stop"});
  report.Result(Verdict("replies", replies.Verdict(), "every reply consistent"));
  // Only growth fails. With 10 blocks before and 12 after, the detail says 2; fewer blocks than
  // before is a pass.
  report.Result(blocksAfter > blocksBefore
                    ? CheckResult{"task memory", "fail",
                                  std::to_string(blocksAfter - blocksBefore) +
                                      " task-allocator block(s) left after the last Release"}
                    : CheckResult{"task memory", "pass", "no block left"});
  report.Result(left != 0
                    ? CheckResult{"references", "fail",
                                  "the last Release left " + std::to_string(left) + " reference(s)"}
                    : CheckResult{"references", "pass", "released to zero"});
}

void CheckHostRecording(const ClassUnderTest& plugin, double seconds, const std::string& out,
                        const ChildReport& report) {
  SessionConfig options;
  options.seconds = seconds;
  options.out = out;
  // Named by CLSID, which works for a class without a ProgID too.
  options.plugins = {Utf8(KCGenGUID(plugin.clsid).ToString())};
  options.pluginPath = Utf8(plugin.pluginPath);
  options.waitLimit = std::chrono::duration<double>(kCompleteLimit).count();
  options.callTimeout = std::chrono::duration<double>(kCompleteLimit).count();
  // What the recording says goes beside it: the parent reads it when the recording ends the
  // process before a result could be reported.
  std::freopen((out + ".log").c_str(), "w", stderr);
  // The only call named for the whole recording, so the limit the parent sets has to cover all of
  // it.
  report.Calling("the host's recording");
  const int status = Record(options);
  if (status == kExitComplete) return report.Result({"host recording", "pass", "complete"});
  // A fallback. The first entry under "problems" in recording.json replaces it when the file can
  // be read and has one.
  std::string problem = "ended with exit status " + std::to_string(status);
  try {
    const auto written = nlohmann::json::parse(std::ifstream(out + "/recording.json"));
    const auto& problems = written.at("problems");
    if (!problems.empty()) problem = problems.front().get<std::string>();
  } catch (const std::exception&) {
    // The exit status says enough when the report is not there.
  }
  report.Result({"host recording", "fail", problem});
}

// Taken from the table, so the names offered here are the ones CheckMisuse can find.
const std::vector<std::string>& MisuseChecks() {
  static const std::vector<std::string> checks = [] {
    std::vector<std::string> names;
    for (const Misuse& misuse : Misuses()) names.push_back(misuse.name);
    return names;
  }();
  return checks;
}

void CheckMisuse(const ClassUnderTest& plugin, const std::string& check,
                 const ChildReport& report) {
  const auto& misuses = Misuses();
  const auto misuse = std::find_if(misuses.begin(), misuses.end(),
                                   [&](const Misuse& entry) { return entry.name == check; });
  // Tested before any COM call, so an unknown name costs nothing.
  if (misuse == misuses.end()) return report.Result({check, "fail", "no such check"});
  const ComScope com;
  Session session(plugin, report);
  if (FAILED(session.Created())) return report.Result(NotCreated(check, session.Created()));
  Steps steps;
  const std::optional<std::string> corrupt = misuse->run(session, steps);
  session.Release();
  // A corrupt reply fails whatever the misuse was. After that a failed step decides: LoadSettings
  // returning 0x80004005 is a pass with that text for the missing folder, but a warning when
  // starting twice.
  if (corrupt) return report.Result({check, "fail", *corrupt});
  if (misuse->failingIsRight) {
    return report.Result({check, "pass", steps.Ok() ? "every call succeeded" : steps.First()});
  }
  report.Result(Survived(check, steps));
}

}  // namespace lumplg
