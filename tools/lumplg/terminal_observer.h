// What `lumplg record` shows of a recording session: its status line, and on stderr what went
// wrong as it happens.
#pragma once

#include <optional>

#include "session/session_observer.h"
#include "terminal.h"

namespace lumplg {

class TerminalObserver : public SessionObserver {
 public:
  void OnState(SessionState state) override;
  void OnRecording(const std::filesystem::path& out, double seconds) override;
  void OnTick(const SessionTick& tick) override;
  void OnStopped(const std::string& by) override;
  void OnWaiting(std::chrono::steady_clock::duration waited,
                 const std::vector<std::string>& awaited) override;
  void OnWaitEnded(const std::string& how, const std::string& still) override;
  void OnOutage(const std::string& plugin, const std::string& what, bool goesOn) override;
  void OnWriteError(const std::string& error) override;
  void OnReportError(const std::string& error) override;
  void OnLeftBehind(const std::string& plugin, const std::string& why) override;

 private:
  // Ends the status line, so that a message starts on a line of its own.
  void FinishLine();

  // While the recording runs, and again while its last data is awaited.
  std::optional<StatusLine> m_line;
};

}  // namespace lumplg
