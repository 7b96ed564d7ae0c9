// A recording as its user's `time` sees it: `lumplg record` of the probe for a few seconds,
// in-process and with --isolate, its whole CPU (user + system, with the surrogate it waited
// for) over the recording's length, less the probe's own generation (which the probe measures
// in its GetData), beside a floor program in the same run that does the least any recorder
// must (whole_process_floor.cpp), measured the same way. This program is the subreaper of what
// it starts, so that a surrogate that its host does not wait for is counted too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 5;

struct Usage {
  bool ok = false;
  double cpuSeconds = 0;  // user + system, with the children it waited for
  double peakMiB = 0;     // of the largest of them
};

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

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
  // The program and every process of it that outlived its parent.
  int status = 0;
  rusage resources{};
  for (pid_t ended; (ended = wait4(-1, &status, 0, &resources)) > 0;) {
    if (ended == child) usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usage.cpuSeconds += Seconds(resources.ru_utime) + Seconds(resources.ru_stime);
    usage.peakMiB = std::max(usage.peakMiB, static_cast<double>(resources.ru_maxrss) / 1024.0);
  }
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

}  // namespace

BENCHMARK_MAIN();
