// One recording that `lumplg serve` runs for a request, on a thread of its own, and what it
// tells while it runs: the state, counts, outages and problems the status answers with.
//
// Made and asked on the server's event-loop thread; the session's thread tells Started and
// Ended through promises of that loop.
#pragma once

#include <kj/async.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_feed.h"
#include "session/recording_session.h"

namespace lumplg {

class ServedRecording {
 public:
  // Starts the session at once; request is what the client asked, kept for the answers. What
  // the session tells as it goes (state, outages, problems) is published to feed.
  ServedRecording(SessionConfig config, nlohmann::json request, std::shared_ptr<EventFeed> feed);
  // Waits for the session's thread: only once Ended has resolved, or with a stopped session.
  ~ServedRecording();
  ServedRecording(const ServedRecording&) = delete;
  ServedRecording& operator=(const ServedRecording&) = delete;

  // Resolves once the plug-ins are started, or the session failed (then Ended has too).
  kj::Promise<void> Started() { return m_started.addBranch(); }
  kj::Promise<void> Ended() { return m_ended.addBranch(); }
  bool HasEnded() const;

  // [any thread] A signal's stop: a second one also ends the wait for the last data.
  void Stop(const char* by) {
    m_stopping = true;
    m_session->Stop(by);
  }
  // [any thread] A client's stop; once, however many clients ask.
  void RequestStop() {
    m_stopping = true;
    if (!m_stopRequested.exchange(true)) m_session->Stop("request");
  }
  // [any thread] It records and no stop was asked for: its journals are still being written,
  // and stay so a while (a stop waits for the last data before it finishes them).
  bool IsBeingRecorded() const;
  // The folder the request named.
  const std::filesystem::path& Folder() const { return m_out; }
  std::optional<std::int64_t> AddMarker(const Marker& marker) {
    return m_session->AddMarker(marker);
  }

  // The recording now: folder, state, elapsed, counts, outages, problems; once ended also the
  // result and the exit status that `lumplg record` would have ended with.
  nlohmann::json Status() const;
  // Empty unless the session refused to start.
  std::string Failure() const;
  // kExitComplete, kExitStoppedEarly or kExitLost once recorded; kExitRefused when it failed.
  int ExitStatus() const;
  // A plug-in call never returned: the process must end without unloading anything.
  bool LeftSomethingBehind() const { return m_session->LeftSomethingBehind(); }

 private:
  // What the session tells, kept for Status; on the session's thread.
  class Observer : public SessionObserver {
   public:
    explicit Observer(ServedRecording& owner) : m_owner(owner) {}
    void OnState(SessionState state) override;
    void OnTick(const SessionTick& tick) override;
    void OnOutage(const std::string& plugin, const std::string& what, bool goesOn) override;
    void OnWriteError(const std::string& error) override;
    void OnProblems(const std::vector<std::string>& problems) override;

   private:
    ServedRecording& m_owner;
  };

  void Run();
  nlohmann::json ResultJson() const;

  const nlohmann::json m_request;
  const std::filesystem::path m_out;  // the folder the request named
  Observer m_observer{*this};
  std::unique_ptr<RecordingSession> m_session;
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_stopping{false};
  const std::shared_ptr<EventFeed> m_feed;
  kj::PromiseCrossThreadFulfillerPair<void> m_startedPair;  // its promise goes to m_started
  kj::PromiseCrossThreadFulfillerPair<void> m_endedPair;
  kj::ForkedPromise<void> m_started;
  kj::ForkedPromise<void> m_ended;

  mutable std::mutex m_mutex;
  SessionState m_state = SessionState::kIdle;  // (m_mutex), and the rest below
  std::optional<SessionTick> m_tick;
  std::vector<std::string> m_outages;
  std::vector<double> m_outageTimes;  // seconds since the start, as the last tick told it
  std::vector<std::string> m_writeErrors;
  std::vector<std::string> m_problems;
  std::optional<SessionResult> m_result;
  std::string m_failure;
  int m_exitStatus = 0;
  bool m_hasEnded = false;

  std::thread m_thread;  // last: it runs with everything above made
};

}  // namespace lumplg
