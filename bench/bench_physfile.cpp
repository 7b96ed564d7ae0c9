// Physiological-data file writing: samples through KCPhyPhysfile into files on disk, against a
// plain sequential write(2) of the same bytes in blocks of the file's default buffer, both in
// the same iteration. With several channels the samples come interleaved, one file each. Both
// end as durably, each file and its folder synced (fsync), as a power cut demands of a saved
// file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/physfile/physfile.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path FilePath(const fs::path& folder, const char* prefix, int channel) {
  return folder / prefix += std::to_string(channel);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void WritePhysfiles(const fs::path& folder, int channels, std::int64_t steps) {
  std::vector<std::unique_ptr<KCPhyPhysfile>> files;
  for (int c = 0; c < channels; ++c) {
    files.push_back(
        std::make_unique<KCPhyPhysfile>(FilePath(folder, "c", c), Phy::eFileModeCreate));
    files.back()->SetSampleRate(30000.0);
    files.back()->PrepareRawDataFilling(true, -1);
  }
  for (std::int64_t k = 0; k < steps; ++k) {
    for (auto& file : files) file->AddSample(KCPhysfileSample(0.5 * k, KCGenTimeDiff(0)));
  }
  for (auto& file : files) {
    file->CloseRawDataFilling();
    file->SaveToFile();
  }
}

// The same bytes per file: a header-sized block, then the samples in buffer-sized blocks.
void WritePlain(const fs::path& folder, int channels, std::int64_t steps) {
  constexpr std::size_t kBlock = KCPhyPhysfile::kDefaultBufferSamples;
  std::vector<double> block(kBlock, 0.5);
  for (int c = 0; c < channels; ++c) {
    const fs::path path = FilePath(folder, "p", c);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    bool ok = write(fd, block.data(), 64) == 64;
    for (std::int64_t left = steps; ok && left > 0; left -= static_cast<std::int64_t>(kBlock)) {
      const std::size_t n = std::min<std::int64_t>(left, kBlock) * sizeof(double);
      ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
    }
    ok = pwrite(fd, block.data(), 64, 0) == 64 && ok;
    ok = fsync(fd) == 0 && ok;
    close(fd);
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ok = folderFd >= 0 && fsync(folderFd) == 0 && ok;
    if (folderFd >= 0) close(folderFd);
    if (!ok) throw std::runtime_error("write failed");
  }
}

// 64 MiB of samples per iteration, spread over the channels.
void BM_WritePhysfile(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  constexpr std::int64_t kBytes = std::int64_t{64} << 20;
  const std::int64_t steps = kBytes / 8 / channels;
  const lum_test::TempDir dir;
  double physSeconds = 0;
  double plainSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    WritePhysfiles(dir.Path(), channels, steps);
    physSeconds += Seconds(start);
    start = Clock::now();
    WritePlain(dir.Path(), channels, steps);
    plainSeconds += Seconds(start);
    state.PauseTiming();
    for (const auto& entry : fs::directory_iterator(dir.Path())) fs::remove(entry.path());
    state.ResumeTiming();
  }
  const double megabytes =
      static_cast<double>(state.iterations()) * static_cast<double>(steps * channels * 8) / 1e6;
  state.counters["physfile_MB_per_s"] = megabytes / physSeconds;
  state.counters["plain_MB_per_s"] = megabytes / plainSeconds;
  state.counters["x_plain_write"] = physSeconds / plainSeconds;
}
BENCHMARK(BM_WritePhysfile)->Arg(1)->Arg(384)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
