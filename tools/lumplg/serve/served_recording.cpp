/*
 * Runs one recording session on a thread of its own and keeps what it tells for the status
 * answers. The session calls the Observer, which stores each report under m_mutex and, except for
 * ticks, then publishes it to the feed. Status reads the same fields under the same mutex from the
 * other side. When the session returns or throws, Run stores the outcome, publishes "ended" and
 * resolves the promises, in that order, so whoever waits on them finds the outcome in place.
 */
#include "served_recording.h"

#include <cmath>

#include "cli_support.h"
#include "recording.h"

namespace lumplg {

namespace {

// Starts as an array so that no counts give [] and not null.
nlohmann::json CountsJson(const std::vector<LiveCount>& counts) {
  nlohmann::json json = nlohmann::json::array();
  for (const LiveCount& count : counts) {
    json.push_back({{"plugin", count.plugin}, {"count", count.count}, {"unit", count.unit}});
  }
  return json;
}

double Seconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double>(span).count();
}

}  // namespace

// Members are made in the order the class declares them, and this relies on it: m_out copies the
// folder before config is moved into the session, the observer exists before the session gets its
// address, and the thread starts last.
ServedRecording::ServedRecording(SessionConfig config, nlohmann::json request,
                                 std::shared_ptr<EventFeed> feed)
    : m_request(std::move(request)),
      m_out(config.out),
      m_session(std::make_unique<RecordingSession>(std::move(config), &m_observer)),
      m_feed(std::move(feed)),
      m_startedPair(kj::newPromiseAndCrossThreadFulfiller<void>()),
      m_endedPair(kj::newPromiseAndCrossThreadFulfiller<void>()),
      m_started(m_startedPair.promise.fork()),
      m_ended(m_endedPair.promise.fork()),
      m_thread([this] { Run(); }) {}

ServedRecording::~ServedRecording() {
  // Blocks the caller until Run has returned, since Run uses the members that are destroyed next.
  m_thread.join();
  // A thread left in a plug-in call may still use what the session holds: it stays.
  if (m_session->LeftSomethingBehind()) static_cast<void>(m_session.release());
}

bool ServedRecording::IsBeingRecorded() const {
  std::lock_guard hold(m_mutex);
  return m_state == SessionState::kRecording && !m_stopping;
}

bool ServedRecording::HasEnded() const {
  std::lock_guard hold(m_mutex);
  return m_hasEnded;
}

void ServedRecording::Run() {
  // Declared first, so it is destroyed last, after the session's result.
  const ComScope com;
  std::optional<SessionResult> result;
  std::string failure;
  // Stays as it is for exceptions other than RecordingError, which brings its own code.
  int status = kExitRefused;
  try {
    result = m_session->Run();
    status = ExitStatusOf(*result);
  } catch (const RecordingError& error) {
    failure = error.what();
    status = ExitCodeOf(error);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  {
    // Stored under one lock, so Status never sees m_hasEnded without the result or failure that
    // belongs to it.
    std::lock_guard hold(m_mutex);
    m_result = std::move(result);
    m_failure = failure.empty() && !m_result ? "the recording failed" : failure;
    m_exitStatus = status;
    m_hasEnded = true;
  }
  m_feed->Publish({{"type", "ended"},
                   {"folder", m_out.string()},
                   {"exit_status", status},
                   {"error", failure.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure)}});
  // Still waiting means the session never reached kRecording; without this, a caller waiting on
  // Started would hang. m_hasEnded is set by now, so HasEnded tells that caller that the session
  // is over.
  if (m_startedPair.fulfiller->isWaiting()) m_startedPair.fulfiller->fulfill();
  m_endedPair.fulfiller->fulfill();
}

void ServedRecording::Observer::OnState(SessionState state) {
  {
    // The lock is released before Publish, so the feed is never called with m_mutex held. The
    // state is stored before Started resolves.
    std::lock_guard hold(m_owner.m_mutex);
    m_owner.m_state = state;
  }
  m_owner.m_feed->Publish(
      {{"type", "state"}, {"state", SessionStateName(state)}, {"folder", m_owner.m_out.string()}});
  if (state == SessionState::kRecording && m_owner.m_startedPair.fulfiller->isWaiting()) {
    m_owner.m_startedPair.fulfiller->fulfill();
  }
}

void ServedRecording::Observer::OnTick(const SessionTick& tick) {
  // Only the latest tick is kept, and it is not published: counts are there for whoever asks for
  // Status.
  std::lock_guard hold(m_owner.m_mutex);
  m_owner.m_tick = tick;
}

void ServedRecording::Observer::OnOutage(const std::string& plugin, const std::string& what,
                                         bool goesOn) {
  const std::string outage = plugin + ": " + what + (goesOn ? " (restarted)" : "");
  double time = 0;
  {
    std::lock_guard hold(m_owner.m_mutex);
    // The time is that of the last tick, not of the outage itself: with a tick at 12.0 s, an
    // outage at 12.4 s is noted as 12.0. Before the first tick it is 0. Both lists grow under one
    // lock, so equal indexes belong together.
    if (m_owner.m_tick) time = Seconds(m_owner.m_tick->elapsed);
    m_owner.m_outages.push_back(outage);
    m_owner.m_outageTimes.push_back(time);
  }
  m_owner.m_feed->Publish({{"type", "outage"},
                           {"plugin", plugin},
                           {"what", what},
                           {"goes_on", goesOn},
                           {"time_s", time}});
}

void ServedRecording::Observer::OnWriteError(const std::string& error) {
  {
    std::lock_guard hold(m_owner.m_mutex);
    m_owner.m_writeErrors.push_back(error);
  }
  m_owner.m_feed->Publish({{"type", "write_error"}, {"error", error}});
}

void ServedRecording::Observer::OnProblems(const std::vector<std::string>& problems) {
  {
    std::lock_guard hold(m_owner.m_mutex);
    // Replaces the earlier list, whereas outages and write errors are appended.
    m_owner.m_problems = problems;
  }
  m_owner.m_feed->Publish({{"type", "problems"}, {"problems", problems}});
}

nlohmann::json ServedRecording::Status() const {
  std::lock_guard hold(m_mutex);
  nlohmann::json status = {{"request", m_request},          {"state", SessionStateName(m_state)},
                           {"outages", m_outages},          {"outage_times_s", m_outageTimes},
                           {"write_errors", m_writeErrors}, {"problems", m_problems}};
  // The result names the folder once there is one; until then it is the requested folder, given as
  // null when empty.
  const std::filesystem::path out = m_result ? m_result->out : m_out;
  status["folder"] = out.empty() ? nlohmann::json(nullptr) : nlohmann::json(out.string());
  if (m_tick) {
    status["elapsed_s"] = Seconds(m_tick->elapsed);
    status["counts"] = CountsJson(m_tick->counts);
  }
  if (m_hasEnded) {
    status["exit_status"] = m_exitStatus;
    if (m_result) status["result"] = ResultJson();
    if (!m_failure.empty() && !m_result) status["error"] = m_failure;
  }
  return status;
}

// Call it with m_mutex held and m_result set. It takes no lock itself, because Status already
// holds the mutex and std::mutex cannot be locked twice by one thread.
nlohmann::json ServedRecording::ResultJson() const {
  nlohmann::json plugins = nlohmann::json::array();
  for (const SessionPluginResult& plugin : m_result->plugins) {
    plugins.push_back({{"name", plugin.name},
                       {"files", plugin.files},
                       {"count", plugin.count},
                       {"unit", plugin.unit}});
  }
  nlohmann::json outages = nlohmann::json::array();
  for (const SessionOutage& outage : m_result->outages) {
    outages.push_back({{"plugin", outage.plugin},
                       {"clsid", outage.clsid},
                       {"time_us", outage.timeUs},
                       {"cause", outage.cause}});
  }
  return {{"state", SessionStateName(m_result->state)},
          {"stopped_by", m_result->stoppedBy.empty() ? nlohmann::json(nullptr)
                                                     : nlohmann::json(m_result->stoppedBy)},
          {"length_s", static_cast<double>(m_result->lengthUs) / 1e6},
          {"plugins", plugins},
          {"outages", outages},
          {"problems", m_result->problems}};
}

std::string ServedRecording::Failure() const {
  std::lock_guard hold(m_mutex);
  return m_failure;
}

// Reads 0 until Run has stored a status, so it means something only once HasEnded is true.
int ServedRecording::ExitStatus() const {
  std::lock_guard hold(m_mutex);
  return m_exitStatus;
}

}  // namespace lumplg
