/*
 * Turns the events of a recording session into terminal output: progress and normal endings on
 * stdout, problems on stderr. One optional status line is shared by the handlers. OnRecording
 * creates it, OnState replaces it for the wait and drops it in any other state, and OnTick and
 * OnWaiting write to it, so they need one of those calls first. Most messages end the status line
 * before they print, so that they do not run into its text.
 */
#include "terminal_observer.h"

#include <cmath>
#include <iostream>
#include <sstream>

namespace lumplg {

void TerminalObserver::OnState(SessionState state) {
  // The wait's line is made as it starts; the recording's goes with the recording.
  if (state == SessionState::kWaiting) {
    m_line.emplace();
  } else {
    // Destroying the line also finishes it, which moves the cursor below the last text shown.
    m_line.reset();
  }
}

void TerminalObserver::OnRecording(const std::filesystem::path& out, double seconds) {
  // An infinite length means that no time limit was given, so there is no number to print.
  if (std::isinf(seconds)) {
    std::cout << "Recording into " << out.string() << " until stopped (Ctrl-C)" << std::endl;
  } else {
    std::cout << "Recording " << seconds << " s into " << out.string() << " (Ctrl-C stops early)"
              << std::endl;
  }
  m_line.emplace();
}

void TerminalObserver::OnTick(const SessionTick& tick) {
  std::ostringstream counts;
  for (const LiveCount& count : tick.counts) {
    counts << " | " << count.plugin << ": " << count.count << " " << count.unit;
  }
  const std::string remaining =
      tick.remaining ? ", " + SecondsText(*tick.remaining) + " left" : std::string();
  // Only one of the two calls prints: Show works on a terminal, Log elsewhere. The log text also
  // carries the time left and the outages.
  m_line->Show("recording " + SecondsText(tick.elapsed) + counts.str());
  m_line->Log("recording " + SecondsText(tick.elapsed) + remaining + counts.str() + " | " +
              std::to_string(tick.outages) + " outages");
}

void TerminalObserver::OnStopped(const std::string& by) {
  FinishLine();
  std::cout << "Interrupted (" << by << "): stopping the recording (once more ends the wait)"
            << std::endl;
}

void TerminalObserver::OnWaiting(std::chrono::steady_clock::duration waited,
                                 const std::vector<std::string>& awaited) {
  std::string names;
  // Puts the comma before each name but the first: "A", then "A, B".
  for (const std::string& name : awaited) names += (names.empty() ? "" : ", ") + name;
  const std::string waiting = "waiting " + SecondsText(waited) + " for the last data from " + names;
  m_line->Show(waiting);
  m_line->Log(waiting);
}

void TerminalObserver::OnWaitEnded(const std::string& how, const std::string& still) {
  // Dropped first, so that the messages below start on a line of their own. For "complete" nothing
  // more is printed.
  m_line.reset();
  if (how == "outage") {
    // Each of them has its outage among its problems already.
    std::cout << "The wait for the last data ended early: only plug-ins that lost their "
                 "surrogate were still awaited\n";
  } else if (how != "complete") {
    std::cout << "The wait for the last data ended (" << how << ") before " << PrintableText(still)
              << " reported the transfer complete; what came is saved\n";
  }
}

void TerminalObserver::OnOutage(const std::string& plugin, const std::string& what, bool goesOn) {
  FinishLine();
  std::cerr << "lumplg: " << PrintableText(plugin + ": " + what) << "; the recording goes on "
            << (goesOn ? "with it" : "without it") << std::endl;
}

void TerminalObserver::OnWriteError(const std::string& error) {
  FinishLine();
  std::cerr << "lumplg: cannot write " << error << "; recording goes on" << std::endl;
}

void TerminalObserver::OnReportError(const std::string& error) {
  std::cerr << "lumplg: cannot write " << error << "\n";
}

void TerminalObserver::OnLeftBehind(const std::string& plugin, const std::string& why) {
  FinishLine();
  std::cerr << "lumplg: " << PrintableText(plugin) << " " << why << "\n";
}

void TerminalObserver::FinishLine() {
  // Finish keeps the object, so the next tick simply starts a new status line under the message.
  if (m_line) m_line->Finish();
}

}  // namespace lumplg
