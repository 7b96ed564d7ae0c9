// A recording as its user's `time` sees it: `lumplg record` of the probe for a few seconds,
// in-process and with --isolate, its whole CPU (user + system, with the surrogate it waited
// for) over the recording's length, less the probe's own generation (which the probe measures
// in its GetData), beside a floor program in the same run that does the least any recorder
// must (whole_process_floor.cpp), measured the same way. And events: 8 event plug-ins at 10 k
// and 30 k events/s each, in-process and isolated, the whole CPU per event stored, the peak
// memory of the host and of its surrogates, and how long after the stop the recording ended.
// This program is the subreaper of what it starts, so that a surrogate that its host does not
// wait for is counted too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/test_server_control.h"
#include "support/com_scope.h"
#include "support/scoped_env.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 5;

struct Usage {
  bool ok = false;
  int exitStatus = -1;    // -1: ended by a signal
  double cpuSeconds = 0;  // user + system, with the children it waited for
  double peakMiB = 0;     // of the largest of them
  // Sampled while it ran: the program's own peak, and the sum of the peaks of the processes it
  // started (its surrogates).
  double ownPeakMiB = 0;
  double childrenPeakMiB = 0;
  std::chrono::system_clock::time_point end;  // when the program ended
};

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

// The peak resident memory the kernel counted for a process, 0 once it is gone.
double PeakMiBOf(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Every 100 ms, the peak memory of a program and of each process that its threads started,
// until the sampler ends: a surrogate's peak is gone from the program's own rusage (which takes
// the largest of the program and the children it waited for).
class PeakSampler {
 public:
  explicit PeakSampler(pid_t program)
      : m_program(std::to_string(program)), m_thread([this] { Sample(); }) {}
  ~PeakSampler() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  double Own() const {
    std::lock_guard lock(m_mutex);
    return m_own;
  }
  double Children() const {
    std::lock_guard lock(m_mutex);
    double sum = 0;
    for (const auto& [pid, peak] : m_children) sum += peak;
    return sum;
  }

 private:
  void Sample() {
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_done; })) {
      m_own = std::max(m_own, PeakMiBOf(m_program));
      std::error_code error;
      for (const auto& task : fs::directory_iterator("/proc/" + m_program + "/task", error)) {
        std::ifstream children(task.path() / "children");
        for (std::string child; children >> child;) {
          m_children[child] = std::max(m_children[child], PeakMiBOf(child));
        }
      }
    }
  }

  const std::string m_program;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_done = false;                       // (mutex)
  double m_own = 0;                          // (mutex)
  std::map<std::string, double> m_children;  // (mutex) by process id
  std::thread m_thread;                      // last: it reads the members above
};

// Runs the program to its end with the environment and the variables given on top.
Usage Run(const std::vector<std::string>& command, const std::vector<std::string>& variables) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> strings(variables);
  for (char** variable = environ; *variable != nullptr; ++variable) strings.emplace_back(*variable);
  std::vector<char*> envp;
  for (std::string& variable : strings) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Usage usage;
  if (spawned != 0) return usage;
  PeakSampler sampler(child);
  // The program and every process of it that outlived its parent.
  int status = 0;
  rusage resources{};
  for (pid_t ended; (ended = wait4(-1, &status, 0, &resources)) > 0;) {
    if (ended == child) {
      usage.end = std::chrono::system_clock::now();
      usage.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      usage.ok = usage.exitStatus == 0;
    }
    usage.cpuSeconds += Seconds(resources.ru_utime) + Seconds(resources.ru_stime);
    usage.peakMiB = std::max(usage.peakMiB, static_cast<double>(resources.ru_maxrss) / 1024.0);
  }
  usage.ownPeakMiB = sampler.Own();
  usage.childrenPeakMiB = sampler.Children();
  return usage;
}

double ReadNumber(const fs::path& file) {
  double value = 0;
  std::ifstream(file) >> value;
  return value;
}

// One run of a program that records the probe; its CPU less the probe's generation, as a share
// of a core over the recording's length.
struct Share {
  bool ok = false;
  double hostPct = 0;
  double generationPct = 0;
  double peakMiB = 0;
};

Share Measure(const std::vector<std::string>& command, const std::vector<std::string>& shape,
              const fs::path& cpuFile) {
  std::vector<std::string> variables(shape);
  variables.push_back("LUM_PROBE_CPU_FILE=" + cpuFile.string());
  const Usage usage = Run(command, variables);
  const double generation = ReadNumber(cpuFile);
  return {usage.ok, 100.0 * (usage.cpuSeconds - generation) / kSeconds,
          100.0 * generation / kSeconds, usage.peakMiB};
}

void BM_WholeProcess(benchmark::State& state) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto channels = std::to_string(state.range(0));
  const auto rate = std::to_string(state.range(1));
  for (auto _ : state) {
    const lum_test::TempDir dir;
    const std::string lumplg = LUM_BENCH_LUMPLG;
    const std::string registry = "LUMPLG_REGISTRY=" + (dir.Path() / "registry.db").string();
    const std::vector<std::string> shape = {registry, "LUM_PROBE_CHANNELS=" + channels,
                                            "LUM_PROBE_RATE=" + rate};
    if (!Run({lumplg, "register", LUM_BENCH_PROBE_SERVER}, {registry}).ok) {
      return state.SkipWithError("the probe cannot be registered");
    }
    const auto record = [&](const char* folder, bool isolated) {
      std::vector<std::string> command = {
          lumplg,     "record",         "--seconds", std::to_string(kSeconds),
          "--plugin", "Tests.Probe384", "--out",     (dir.Path() / folder).string()};
      if (isolated) command.emplace_back("--isolate");
      return Measure(command, shape, dir.Path() / (std::string(folder) + ".cpu"));
    };
    const Share inProcess = record("in-process", false);
    const Share isolated = record("isolated", true);
    fs::create_directory(dir.Path() / "floor");
    const Share floor =
        Measure({LUM_BENCH_FLOOR, (dir.Path() / "floor").string(), std::to_string(kSeconds)}, shape,
                dir.Path() / "floor.cpu");
    if (!inProcess.ok || !floor.ok) return state.SkipWithError("a recording failed");
    // An isolated recording that lost something still tells its cost; the table says so.
    state.counters["isolated_complete"] = isolated.ok ? 1 : 0;
    state.counters["in_process_pct"] = inProcess.hostPct;
    state.counters["isolated_pct"] = isolated.hostPct;
    state.counters["floor_pct"] = floor.hostPct;
    state.counters["generation_pct"] = inProcess.generationPct;
    state.counters["x_floor_in_process"] = inProcess.hostPct / floor.hostPct;
    state.counters["x_floor_isolated"] = isolated.hostPct / floor.hostPct;
    state.counters["peak_MiB_in_process"] = inProcess.peakMiB;
    state.counters["peak_MiB_isolated"] = isolated.peakMiB;
    state.counters["peak_MiB_floor"] = floor.peakMiB;
  }
}
BENCHMARK(BM_WholeProcess)
    ->ArgsProduct({{64, 384, 1024}, {1000, 30000}})
    ->ArgNames({"channels", "hz"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

constexpr int kEventPlugins = 8;
constexpr double kEventSeconds = 10;

// One recording of the event plug-ins by lumplg: its usage, how long after the stop the
// process ended (the wait for the last events and the saving), and the events its files hold.
struct EventRecording {
  Usage usage;
  double lagSeconds = 0;
  double stored = 0;
};

EventRecording RecordEvents(std::vector<std::string> command, const fs::path& folder,
                            const std::vector<std::string>& variables) {
  command.insert(command.end(), {"--out", folder.string()});
  EventRecording recording{Run(command, variables)};
  std::ifstream report(folder / "recording.json");
  const nlohmann::json json = nlohmann::json::parse(report, nullptr, false);
  if (!json.is_discarded() && json.value("stop_us", nlohmann::json()).is_number()) {
    const auto stop = std::chrono::system_clock::time_point(
        std::chrono::microseconds(json["stop_us"].get<std::int64_t>()));
    recording.lagSeconds = std::chrono::duration<double>(recording.usage.end - stop).count();
  }
  std::error_code error;
  for (const auto& file : fs::directory_iterator(folder, error)) {
    if (file.path().extension() != ".zrs") continue;
    recording.stored +=
        std::stod(lum_test::QueryRows(file.path(), "SELECT count(*) FROM events")[0]);
  }
  return recording;
}

// The event server's classes 0 to kEventPlugins - 1 in the registry that $LUMPLG_REGISTRY names,
// each delivering eventsPerSecond by its own clock; the behaviour lines for the processes.
std::string RegisterEventPlugins(std::int64_t eventsPerSecond, std::vector<std::string>* plugins) {
  const lum_test::ComScope com;
  std::string behaviour;
  for (int i = 0; i < kEventPlugins; ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    if (FAILED(RegisterTestClass(TestServerKind::kEvent, index, LUM_BENCH_EVENT_SERVER))) return {};
    const std::string progId = TestIndependentProgId(TestServerKind::kEvent, index);
    plugins->insert(plugins->end(), {"--plugin", progId});
    behaviour += progId + "=events_per_second=" + std::to_string(eventsPerSecond) + "\n";
  }
  return behaviour;
}

void BM_WholeProcessEvents(benchmark::State& state) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::int64_t rate = state.range(0);
  for (auto _ : state) {
    const lum_test::TempDir dir;
    const lum_test::ScopedEnv registry("LUMPLG_REGISTRY", (dir.Path() / "registry.db").string());
    std::vector<std::string> command = {LUM_BENCH_LUMPLG, "record", "--seconds",
                                        std::to_string(kEventSeconds)};
    const std::string behaviour = RegisterEventPlugins(rate, &command);
    if (behaviour.empty()) return state.SkipWithError("the event plug-ins cannot be registered");
    const std::vector<std::string> variables = {"LUM_TEST_SERVER_BEHAVIOUR=" + behaviour};
    const EventRecording local = RecordEvents(command, dir.Path() / "in-process", variables);
    command.emplace_back("--isolate");
    const EventRecording isolated = RecordEvents(command, dir.Path() / "isolated", variables);
    if (!local.usage.ok || local.stored <= 0) return state.SkipWithError("a recording failed");
    const double due = kEventPlugins * static_cast<double>(rate) * kEventSeconds;
    const auto usPerEvent = [](const EventRecording& r) {
      return r.stored > 0 ? 1e6 * r.usage.cpuSeconds / r.stored : 0;
    };
    state.counters["due_events"] = due;
    state.counters["in_process_stored"] = local.stored;
    state.counters["isolated_stored"] = isolated.stored;
    state.counters["in_process_us_per_event"] = usPerEvent(local);
    state.counters["isolated_us_per_event"] = usPerEvent(isolated);
    state.counters["x_in_process_time"] = usPerEvent(isolated) / usPerEvent(local);
    state.counters["in_process_cores"] = local.usage.cpuSeconds / kEventSeconds;
    state.counters["isolated_cores"] = isolated.usage.cpuSeconds / kEventSeconds;
    state.counters["in_process_peak_MiB"] = local.usage.ownPeakMiB;
    state.counters["isolated_host_peak_MiB"] = isolated.usage.ownPeakMiB;
    state.counters["isolated_surrogates_peak_MiB"] = isolated.usage.childrenPeakMiB;
    state.counters["x_in_process_memory"] =
        (isolated.usage.ownPeakMiB + isolated.usage.childrenPeakMiB) / local.usage.ownPeakMiB;
    state.counters["in_process_lag_s"] = local.lagSeconds;
    state.counters["isolated_lag_s"] = isolated.lagSeconds;
    state.counters["in_process_exit"] = local.usage.exitStatus;
    state.counters["isolated_exit"] = isolated.usage.exitStatus;
  }
}
BENCHMARK(BM_WholeProcessEvents)
    ->Arg(10000)
    ->Arg(30000)
    ->ArgName("events_per_s")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
