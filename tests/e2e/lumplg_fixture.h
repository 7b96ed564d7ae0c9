// What the end-to-end tests of lumplg share: a registry and a plug-in path of their own, test
// servers registered and told how to behave, and lumplg run in the foreground or background.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/run_command.h"
#include "host/physfile/physfile_reader.h"
#include "host/zrsfile/zrs_reader.h"
#include "support/temp_dir.h"
#include "support/test_servers.h"

namespace lum_test {

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a data file ends, in microseconds since 1970.
inline std::int64_t EndOf(const std::filesystem::path& dataFile) {
  KCPhyPhysfileReader data;
  EXPECT_TRUE(data.Open(dataFile)) << dataFile;
  return data.GetEndDateTime().GetMicroseconds();
}

// Every file that recording.json lists ends at the recording's stop: no event and no sample of
// a later time is in it (but for the last sample's interval), whichever plug-in came late.
inline void ExpectFilesEndAtTheStop(const std::filesystem::path& folder) {
  const nlohmann::json report =
      nlohmann::json::parse(ReadText(folder / "recording.json"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << folder;
  const std::int64_t stop = report["stop_us"].get<std::int64_t>();
  for (const nlohmann::json& name : report["files"]) {
    const std::filesystem::path file = folder / name.get<std::string>();
    SCOPED_TRACE(file.string());
    if (file.extension() == ".pbi") {
      KCPhyPhysfileReader data;
      ASSERT_TRUE(data.Open(file));
      const auto interval = static_cast<std::int64_t>(1e6 / data.GetSampleRate());
      EXPECT_LE(data.GetEndDateTime().GetMicroseconds(), stop + interval + 1);
      continue;
    }
    KCZRSZrsReader events(file.u16string());
    ASSERT_TRUE(events.Read());
    const std::int64_t start = events.GetStartTime().GetMicroseconds();
    EXPECT_LE(start + events.GetDuration().GetMicroseconds(), stop);
    for (const ZRSEvent::Event& event : events.GetEvents()) {
      EXPECT_LE(start + event.timeOffset.GetMicroseconds(), stop);
    }
  }
}

class LumplgTest : public ::testing::Test {
 protected:
  std::string Lumplg(const std::string& arguments) const {
    return Quote(BinaryPath("lumplg").string()) + " " + arguments + " --registry " +
           Quote(registry.string());
  }
  void Register(const std::string& server) const {
    const auto result = lum_test::Run(Lumplg("register " + Quote(TestServerPath(server).string())));
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  // A behaviour for a test server, in its data folder below the plug-in path.
  void Behave(const std::string& progId, const std::string& behaviour) const {
    std::filesystem::create_directories(plugins / progId);
    std::ofstream(plugins / progId / "behaviour.txt") << behaviour << "\n";
  }
  static std::filesystem::path CodingScheme() {
    return std::filesystem::path(LUM_SOURCE_DIR) / "plugins" / "scripted_events" /
           "coding_scheme.json";
  }

  TempDir dir;
  std::filesystem::path registry = dir.Path() / "registry.db";
  std::filesystem::path plugins = dir.Path() / "plugins";  // beside the registry: the default
  std::filesystem::path out = dir.Path() / "out";
};

// Runs a command line in the background, in workingDir when one is given; its output goes to
// a file.
class Background {
 public:
  Background(const std::string& commandLine, const std::filesystem::path& output,
             const std::filesystem::path& workingDir = {})
      : m_output(output) {
    m_pid = fork();
    if (m_pid == 0) {
      if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(127);
      // The exec makes the program itself the process that gets the signals.
      execl("/bin/sh", "sh", "-c",
            ("exec " + commandLine + " > " + Quote(output.string()) + " 2>&1").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Background() {
    if (m_pid > 0 && !m_exited) kill(m_pid, SIGKILL), waitpid(m_pid, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool WaitForOutput(const std::string& text, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadText(m_output).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exit code, or -1 when the program did not end before the deadline or was killed.
  int WaitForExit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Signal(int signal) const { kill(m_pid, signal); }
  pid_t Pid() const { return m_pid; }
  void Interrupt() const { Signal(SIGINT); }
  std::string Output() const { return ReadText(m_output); }

 private:
  std::filesystem::path m_output;
  pid_t m_pid = -1;
  bool m_exited = false;
};

}  // namespace lum_test
