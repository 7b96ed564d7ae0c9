// The settings dialog opens the user's editor on a terminal. Each case runs the plug-in in a
// child process whose stdin and stdout are a pseudo-terminal (or not a terminal at all), so
// that the test neither depends on nor disturbs the terminal it runs in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "plugins/samples/sample_plugins.h"

namespace lum_test {
namespace {

constexpr int kAccepted = 0;
constexpr int kCancelled = 1;
constexpr int kNotReloaded = 2;

struct Editors {
  std::optional<std::string> visual;
  std::optional<std::string> editor;
};

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Reads what the child writes to its terminal until it closes it or time runs out.
void DrainTerminal(int master, std::chrono::steady_clock::time_point deadline) {
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) < 0 && errno != EINTR) return;
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    if (read(master, buffer, sizeof buffer) <= 0) return;  // EIO once the child is gone
  }
}

// Runs body in a child and gives its exit code, or -1 when it did not end in time.
int RunInChild(bool onTerminal, const std::function<int()>& body) {
  int master = -1;
  const pid_t child = onTerminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!onTerminal) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    _exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (master >= 0) DrainTerminal(master, deadline);
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(child, &status, WNOHANG) == child; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()));
  if (master >= 0) close(master);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Contents(const std::filesystem::path& file) {
  std::ostringstream contents;
  contents << std::ifstream(file).rdbuf();
  return contents.str();
}

class SettingsDialog : public SamplePluginTest {
 protected:
  void SetUp() override {
    SamplePluginTest::SetUp();
    // Quotes and a command substitution: the name must reach the editor as it stands.
    folder_ = data_.Path() / "my settings 'x' \"y\" $(touch INJECTED)";
    std::filesystem::create_directory(folder_);
    replacement_ = data_.WriteFile("replacement.json", kReplacement);
    other_ = data_.WriteFile("other.json", kOther);
    broken_ = data_.WriteFile("broken.json", "{");
  }

  static std::string CopyFrom(const std::filesystem::path& file) {
    return "cp '" + file.string() + "'";
  }

  // Synthetic Signals in a child: its dialog's result, and whether it took the edited file.
  int ShowSignalsDialog(bool onTerminal, const Editors& editors) {
    return RunInChild(onTerminal, [&] {
      if (chdir(data_.Path().c_str()) != 0) return 99;
      SetOrUnset("VISUAL", editors.visual);
      SetOrUnset("EDITOR", editors.editor);
      ComScope com;
      IExternalDataGenerator* plugin = nullptr;
      if (FAILED(CoCreateInstance(CLSID_SyntheticSignals, nullptr, CLSCTX_ALL,
                                  IID_IExternalDataGenerator, reinterpret_cast<void**>(&plugin)))) {
        return 98;
      }
      plugin->SetMode(kPlgModeConfigure);
      plugin->LoadSettings(folder_.u16string().c_str());
      const HRESULT hr = plugin->ShowSettingsDialog(1);
      const auto channels = ReadChannels(plugin).records;
      plugin->Release();
      if (hr != S_OK) return kCancelled;
      return !channels.empty() && channels.front().id == 42 ? kAccepted : kNotReloaded;
    });
  }

  std::filesystem::path SettingsFile() const { return folder_ / "signals.json"; }

  bool Injected() const {
    return std::filesystem::exists(data_.Path() / "INJECTED") ||
           std::filesystem::exists(folder_ / "INJECTED");
  }

  static constexpr char kReplacement[] =
      R"({"channels": [{"id": 42, "kind": "heart", "rate": 100}]})";
  static constexpr char kOther[] =
      R"({"channels": [{"id": 42, "kind": "respiration", "rate": 5}]})";

  std::filesystem::path folder_, replacement_, other_, broken_;
};

TEST_F(SettingsDialog, IsCancelledWithoutATerminal) {
  EXPECT_EQ(ShowSignalsDialog(false, {std::nullopt, CopyFrom(replacement_)}), kCancelled);
  EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

TEST_F(SettingsDialog, IsCancelledWithoutAnEditor) {
  EXPECT_EQ(ShowSignalsDialog(true, {std::nullopt, std::nullopt}), kCancelled);
  EXPECT_EQ(ShowSignalsDialog(true, {"", ""}), kCancelled);
}

TEST_F(SettingsDialog, RunsTheEditorOnTheFileAndTakesWhatItLeft) {
  EXPECT_EQ(ShowSignalsDialog(true, {std::nullopt, CopyFrom(replacement_)}), kAccepted);
  EXPECT_EQ(Contents(SettingsFile()), kReplacement);
  EXPECT_FALSE(Injected());
}

TEST_F(SettingsDialog, PrefersVisualToEditor) {
  EXPECT_EQ(ShowSignalsDialog(true, {CopyFrom(other_), CopyFrom(replacement_)}), kAccepted);
  EXPECT_EQ(Contents(SettingsFile()), kOther);
}

TEST_F(SettingsDialog, WritesTheDefaultsBeforeTheEditorOpens) {
  // test -s succeeds only for a file that is there and not empty.
  EXPECT_EQ(ShowSignalsDialog(true, {std::nullopt, "test -s"}), kNotReloaded);
  EXPECT_NE(Contents(SettingsFile()).find("\"channels\""), std::string::npos);
}

TEST_F(SettingsDialog, IsCancelledWhenTheEditorFailsOrLeavesABrokenFile) {
  EXPECT_EQ(ShowSignalsDialog(true, {std::nullopt, "false"}), kCancelled);
  EXPECT_EQ(ShowSignalsDialog(true, {std::nullopt, CopyFrom(broken_)}), kCancelled);
}

TEST_F(SettingsDialog, ScriptedEventsEditsItsScript) {
  const auto script = data_.WriteFile("script.json", R"({"events": [{"time_ms": 5}]})");
  const int result = RunInChild(true, [&] {
    setenv("EDITOR", CopyFrom(script).c_str(), 1);
    unsetenv("VISUAL");
    ComScope com;
    IExternalEventGenerator* plugin = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ScriptedEvents, nullptr, CLSCTX_ALL,
                                IID_IExternalEventGenerator, reinterpret_cast<void**>(&plugin)))) {
      return 98;
    }
    plugin->LoadSettings(folder_.u16string().c_str());
    const HRESULT hr = plugin->ShowSettingsDialog(0);
    plugin->Release();
    return hr == S_OK ? kAccepted : kCancelled;
  });
  EXPECT_EQ(result, kAccepted);
  EXPECT_EQ(Contents(folder_ / "script.json"), Contents(script));
}

}  // namespace
}  // namespace lum_test
