// The EDF+ and BDF+ exports of a recording of the probe (384 ch x 30 kHz, 10 s, 115.2 M
// samples) as `lumplg export` takes them, whole process and wall time, beside their I/O floor in
// the same run: `cat` of the recording's data files and `dd` of the output's size with fsync.
// Each is run three times, taken in turn with the floor; the counters give min, median and max.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 10;
constexpr int kRuns = 3;

struct Usage {
  bool ok = false;
  double seconds = 0;  // wall time
  double peakMiB = 0;
};

// Runs the program to its end with the environment and the variables given on top.
Usage Run(const std::vector<std::string>& command, const std::vector<std::string>& variables = {}) {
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
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto began = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Usage usage;
  if (spawned != 0) return usage;
  int status = 0;
  rusage resources{};
  if (wait4(child, &status, 0, &resources) != child) return usage;
  usage.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  usage.peakMiB = static_cast<double>(resources.ru_maxrss) / 1024.0;
  return usage;
}

// The probe's recording, made once for every format.
class Recording {
 public:
  static const Recording& Get() {
    static const Recording recording;
    return recording;
  }
  fs::path Folder() const { return m_dir.Path() / "recording"; }
  fs::path Scratch() const { return m_dir.Path(); }
  bool Ok() const { return m_ok; }
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(Folder())) {
      if (entry.path().extension() == ".pbi") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

 private:
  Recording() {
    const std::string registry = "LUMPLG_REGISTRY=" + (m_dir.Path() / "registry.db").string();
    m_ok = Run({LUM_BENCH_LUMPLG, "register", LUM_BENCH_PROBE_SERVER}, {registry}).ok &&
           Run({LUM_BENCH_LUMPLG, "record", "--seconds", std::to_string(kSeconds), "--plugin",
                "Tests.Probe384", "--out", Folder().string()},
               {registry, "LUM_PROBE_CHANNELS=384", "LUM_PROBE_RATE=30000"})
               .ok;
  }

  lum_test::TempDir m_dir;
  bool m_ok = false;
};

// Reading every input and writing the output's bytes to the disk, nothing in between.
Usage Floor(const Recording& recording, const fs::path& output, std::uintmax_t bytes) {
  std::vector<std::string> cat = {"/bin/cat"};
  const std::vector<std::string> files = recording.DataFiles();
  cat.insert(cat.end(), files.begin(), files.end());
  const Usage read = Run(cat);
  const fs::path written = output.string() + ".floor";
  const Usage write =
      Run({"/bin/dd", "if=/dev/zero", "of=" + written.string(), "bs=1M",
           "count=" + std::to_string(bytes) + "B", "iflag=count_bytes", "conv=fsync"});
  fs::remove(written);
  return {read.ok && write.ok, read.seconds + write.seconds, std::max(read.peakMiB, write.peakMiB)};
}

void SetSpread(benchmark::State& state, const std::string& name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  state.counters[name + "_min_s"] = values.front();
  state.counters[name + "_median_s"] = values[values.size() / 2];
  state.counters[name + "_max_s"] = values.back();
}

void BM_Export(benchmark::State& state, const char* format) {
  const Recording& recording = Recording::Get();
  if (!recording.Ok()) return state.SkipWithError("the probe's recording failed");
  const fs::path output = recording.Scratch() / (std::string("export.") + format);
  for (auto _ : state) {
    std::vector<double> exports;
    std::vector<double> floors;
    double peakMiB = 0;
    Run({"/bin/cat", recording.DataFiles().front()});  // the page cache as the first run finds it
    for (int run = 0; run < kRuns; ++run) {
      fs::remove(output);
      const Usage exported = Run({LUM_BENCH_LUMPLG, "export", recording.Folder().string(),
                                  "--format", format, "-o", output.string()});
      if (!exported.ok) return state.SkipWithError("the export failed");
      const Usage floor = Floor(recording, output, fs::file_size(output));
      if (!floor.ok) return state.SkipWithError("the floor failed");
      exports.push_back(exported.seconds);
      floors.push_back(floor.seconds);
      peakMiB = std::max(peakMiB, exported.peakMiB);
    }
    SetSpread(state, "export", exports);
    SetSpread(state, "floor", floors);
    state.counters["x_floor"] =
        state.counters["export_median_s"] / state.counters["floor_median_s"];
    state.counters["peak_MiB"] = peakMiB;
    state.counters["output_MB"] = static_cast<double>(fs::file_size(output)) / 1e6;
  }
}
BENCHMARK_CAPTURE(BM_Export, edf, "edf")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, bdf, "bdf")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
