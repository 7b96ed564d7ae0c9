#include "recording.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "cli_support.h"
#include "host/general/console_interrupt.h"
#include "platform/surrogate_api.h"
#include "session/plugin_lookup.h"
#include "session/recording_session.h"
#include "terminal.h"
#include "terminal_observer.h"

namespace lumplg {
namespace {

// Hands the console's interrupts to the session as they come: the first stops the recording
// and saves everything; a second one also ends the wait for the last data and gives up a
// plug-in call that has not returned. It sleeps until one comes.
class InterruptForwarder {
 public:
  explicit InterruptForwarder(RecordingSession& session)
      : m_thread([this, &session] { Forward(session); }) {}
  ~InterruptForwarder() {
    m_done = true;
    KCGenConsoleInterrupt::Wake();
    m_thread.join();
  }
  InterruptForwarder(const InterruptForwarder&) = delete;
  InterruptForwarder& operator=(const InterruptForwarder&) = delete;

 private:
  void Forward(RecordingSession& session) {
    int forwarded = 0;
    while (!m_done) {
      for (; forwarded < KCGenConsoleInterrupt::Count(); ++forwarded) {
        session.Stop(KCGenConsoleInterrupt::FirstName());
      }
      KCGenConsoleInterrupt::Wait();
    }
  }

  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

void PrintSummary(const SessionResult& result) {
  std::cout << "Recorded " << SecondsText(std::chrono::microseconds(result.lengthUs)) << " into "
            << result.out.string() << "\n";
  for (const SessionPluginResult& plugin : result.plugins) {
    std::cout << "  " << PrintableText(plugin.name) << ":";
    if (plugin.files.empty()) std::cout << " no file";
    for (const std::string& file : plugin.files) std::cout << " " << file;
    std::cout << "\n";
  }
  if (result.problems.empty()) return;
  std::cerr << "lumplg: something was lost or failed:\n";
  for (const std::string& problem : result.problems) {
    std::cerr << "  " << PrintableText(problem) << "\n";
  }
}

}  // namespace

int ExitStatusOf(const SessionResult& result) {
  if (!result.problems.empty()) return kExitLost;
  return result.stoppedBy.empty() ? kExitComplete : kExitStoppedEarly;
}

int Record(const SessionConfig& config) {
  config.ApplyToPlatform();  // before any plug-in is made, the listing's included
  const ComScope com;
  const KCGenConsoleInterrupt interrupts;
  TerminalObserver terminal;
  SessionConfig resolved = config;
  resolved.pluginPath = Utf8(PluginPath(config.pluginPath));
  auto session = std::make_unique<RecordingSession>(resolved, &terminal);
  int status = kExitComplete;
  {
    const InterruptForwarder forwarder(*session);
    try {
      const SessionResult result = session->Run();
      PrintSummary(result);
      status = ExitStatusOf(result);
    } catch (const RecordingError& error) {
      if (!session->LeftSomethingBehind()) throw;
      std::cerr << "lumplg: " << PrintableText(error.what()) << "\n";
      status = ExitCodeOf(error);
    }
  }
  if (session->LeftSomethingBehind()) {
    // A thread that never returned may still run in a plug-in: nothing it uses may be torn
    // down, so the process ends here, with everything saved.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace lumplg
