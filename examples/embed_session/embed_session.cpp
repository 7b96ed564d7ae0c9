// embed_session OUT_DIR [SECONDS]: records SECONDS (default 5) into OUT_DIR with every plug-in
// of the registry ($LUMPLG_REGISTRY, as for lumplg) through the session library alone, and
// tells each state and each file as the session makes it. Exit status: 0 complete, 1 refused
// (nothing recorded), 2 stopped early by Ctrl-C or SIGTERM, 3 recorded with something lost.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/com_api.h"
#include "recording/recording_error.h"
#include "session/plugin_lookup.h"
#include "session/recording_session.h"

namespace {

// A plug-in names files and problems: its control characters never reach the terminal.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}
// Every text of the library is UTF-8; string() is the ANSI code page's on Windows.
std::string Utf8(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// Every call comes on the thread that runs the session, in the order things happen.
class PrintingObserver : public lumplg::SessionObserver {
 public:
  void OnState(lumplg::SessionState state) override {
    std::cout << "state: " << lumplg::SessionStateName(state) << std::endl;
  }
  void OnFile(const std::filesystem::path& file) override {
    std::cout << "file: " << Printable(Utf8(file)) << std::endl;
  }
  void OnProblems(const std::vector<std::string>& problems) override {
    for (const std::string& problem : problems) std::cerr << "lost: " << Printable(problem) << "\n";
  }
};

// Stop is safe in a signal handler: the first ends the recording, a second the wait for the
// last data too.
std::atomic<lumplg::RecordingSession*> g_session{nullptr};
extern "C" void StopOnSignal(int signal) {
  if (lumplg::RecordingSession* session = g_session.load()) {
    session->Stop(signal == SIGINT ? "SIGINT" : "SIGTERM");
  }
}

// The plug-ins keep their settings in "plugins" beside the registry file, as with lumplg.
std::string PluginFolder() {
#if defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  const std::filesystem::path base = std::filesystem::path(local != nullptr ? local : ".");
  return Utf8(std::filesystem::absolute(base / "lumplugin/plugins"));
#else
  const std::filesystem::path registry = lumplg::RegistryPath();
  return Utf8(std::filesystem::absolute(registry.parent_path() / "plugins"));
#endif
}

int Record(const lumplg::SessionConfig& config) {
  PrintingObserver observer;
  lumplg::RecordingSession session(config, &observer);
  g_session = &session;
  std::signal(SIGINT, StopOnSignal);
  std::signal(SIGTERM, StopOnSignal);
  int status = 1;
  try {
    const lumplg::SessionResult result = session.Run();
    std::cout << "recorded " << result.lengthUs / 1e6 << " s into " << Printable(Utf8(result.out))
              << "\n";
    status = !result.problems.empty() ? 3 : !result.stoppedBy.empty() ? 2 : 0;
  } catch (const lumplg::RecordingError& error) {
    std::cerr << "embed_session: " << Printable(error.what()) << "\n";
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  g_session = nullptr;
  if (session.LeftSomethingBehind()) {
    // A plug-in call never returned: its thread may still use the plug-in, so nothing may be
    // unloaded. Everything is saved; the process ends here.
    std::cout.flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: embed_session OUT_DIR [SECONDS]\n";
    return 1;
  }
  lumplg::SessionConfig config;  // every installed plug-in, no coding scheme, in-process
  config.out = argv[1];
  config.seconds = argc == 3 ? std::strtod(argv[2], nullptr) : 5.0;
  config.pluginPath = PluginFolder();
  const std::vector<std::string> problems = config.Problems();
  for (const std::string& problem : problems) std::cerr << "embed_session: " << problem << "\n";
  if (!problems.empty()) return 1;

  // COM on the thread that runs the session, for as long as it runs.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int status = Record(config);
  CoUninitialize();
  return status;
}
