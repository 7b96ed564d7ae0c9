// The data generator thread's ingest: AddData throughput against a memcpy of the records,
// peak memory of recordings of growing length, and a recording of 384 channels x 30 kHz in
// real time against the least any host must do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/data_generator_thread.h"
#include "support/fake_wrappers.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchThread : public KACPlgExternalDataGeneratorThread {
 public:
  using KACPlgExternalDataGeneratorThread::AddData;
  using KACPlgExternalDataGeneratorThread::CreatePhysfiles;
  using KACPlgExternalDataGeneratorThread::KACPlgExternalDataGeneratorThread;
};

std::vector<Plg::KACPlgChannelInfo> Channels(int count, double rate) {
  std::vector<Plg::KACPlgChannelInfo> channels;
  for (int c = 1; c <= count; ++c) channels.push_back({c, rate, u"Bench", u"uV", u""});
  return channels;
}

// Time steps [first, first + steps) of every channel, interleaved as a multi-channel device
// delivers them. With gaps, steps 50 to 74 of every hundred are missing.
std::vector<Plg::KACPluginData> Batch(int channels, std::int64_t first, std::int64_t steps,
                                      std::int64_t stepUs, bool gaps) {
  std::vector<Plg::KACPluginData> batch;
  batch.reserve(static_cast<std::size_t>(channels * steps));
  for (std::int64_t k = first; k < first + steps; ++k) {
    if (gaps && k % 100 >= 50 && k % 100 < 75) continue;
    for (int c = 1; c <= channels; ++c) {
      batch.push_back({k * stepUs, c, static_cast<double>(k & 0xFFFF)});
    }
  }
  return batch;
}

// Hands over, at the next GetData, a block made beforehand, so that a measurement of the
// host's ingest leaves out the plug-in's own work of filling it.
class BlockGenerator : public fake::FakeDataGenerator {
 public:
  ~BlockGenerator() override { CoTaskMemFree(m_block); }

  void Prepare(const std::vector<Plg::KACPluginData>& samples) {
    CoTaskMemFree(m_block);
    m_count = static_cast<std::int32_t>(samples.size());
    m_block = static_cast<KACPlgDataRecord*>(
        CoTaskMemAlloc(std::max<std::size_t>(samples.size(), 1) * sizeof(KACPlgDataRecord)));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      m_block[i] = {samples[i].channelId, samples[i].time, samples[i].value};
    }
  }

  HRESULT GetData(std::int32_t* count, KACPlgDataRecord** data, boolean* complete) override {
    *count = std::exchange(m_count, 0);
    *data = std::exchange(m_block, nullptr);
    *complete = 0;
    return S_OK;
  }

 private:
  std::int32_t m_count = 0;
  KACPlgDataRecord* m_block = nullptr;
};

// A recording made by hand: files made and prepared, the worker not started. Its start lies
// 30 days back: the fetches run far ahead of the wall clock, and samples beyond the time the
// recording has run would be dropped instead of stored.
struct Recording {
  explicit Recording(int channels, double rate) {
    plugin.SetChannels(Channels(channels, rate));
    thread = std::make_unique<BenchThread>(fake::Wrap(&plugin), KCGenGUID(), u"Bench",
                                           data.Path().u16string(), u"", nullptr);
    thread->CreatePhysfiles();
    constexpr std::int64_t kThirtyDaysUs = std::int64_t{30} * 24 * 3600 * 1000000;
    thread->Start(KCGenTime::Now() + KCGenTimeDiff(-kThirtyDaysUs));
  }
  ~Recording() { thread->SaveDataFiles(); }

  lum_test::TempRegistry registry;
  lum_test::TempDir data;
  BlockGenerator plugin;
  std::unique_ptr<BenchThread> thread;
};

// The reference: a memcpy of the records the plug-in hands over, into a buffer of their size.
double MemcpyNsPerSample(const std::vector<Plg::KACPluginData>& batch) {
  std::vector<KACPlgDataRecord> records;
  records.reserve(batch.size());
  for (const Plg::KACPluginData& sample : batch) {
    records.push_back({sample.channelId, sample.time, sample.value});
  }
  std::vector<KACPlgDataRecord> copy(records.size());
  double best = 1e300;
  for (int round = 0; round < 20; ++round) {
    const auto begin = Clock::now();
    std::memcpy(copy.data(), records.data(), records.size() * sizeof(KACPlgDataRecord));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    best = std::min(best, ns / static_cast<double>(records.size()));
  }
  return best;
}

// The peak resident memory of a recording of 16 channels at 1 kHz, 300 ms per fetch, made in a
// child process so that every length starts from the same floor. Length 1 is 100 fetches.
// Registered first: the child inherits what the process holds, and the task allocator keeps
// the large blocks of the other benchmarks for reuse.
void BM_PeakMemory(benchmark::State& state) {
  const std::int64_t fetches = 100 * state.range(0);
  constexpr int kChannels = 16;
  constexpr std::int64_t kStepsPerFetch = 300;
  long peakKiB = 0;
  for (auto _ : state) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      {
        Recording recording(kChannels, 1000.0);
        for (std::int64_t f = 0; f < fetches; ++f) {
          recording.plugin.Prepare(
              Batch(kChannels, f * kStepsPerFetch, kStepsPerFetch, 1000, f % 2 == 1));
          recording.thread->AddData();
        }
      }
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const long maxRss = usage.ru_maxrss;
      const bool sent = write(pipeFds[1], &maxRss, sizeof maxRss) == sizeof maxRss;
      _exit(sent ? 0 : 1);
    }
    close(pipeFds[1]);
    if (read(pipeFds[0], &peakKiB, sizeof peakKiB) != sizeof peakKiB) {
      state.SkipWithError("child sent no figure");
    }
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
  }
  state.counters["samples"] = static_cast<double>(fetches * kStepsPerFetch * kChannels);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}
BENCHMARK(BM_PeakMemory)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Items are delivered samples; one fetch of 2^20 samples per iteration (a 300 ms tick of
// 3.5 M samples is the same work in larger pieces), through the wrapper into files on disk:
// conversion, freeing the plug-in's block, gap rule, buffering and writing.
void BM_AddData(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const bool gaps = state.range(1) != 0;
  constexpr std::int64_t kSamplesPerFetch = 1 << 20;
  constexpr std::int64_t kStepUs = 33;  // 30 kHz in whole microseconds
  const std::int64_t steps = kSamplesPerFetch / channels;
  Recording recording(channels, 30000.0);
  const double memcpyNs = MemcpyNsPerSample(Batch(channels, 0, steps, kStepUs, gaps));
  std::int64_t first = 0;
  std::int64_t delivered = 0;
  double addDataNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto batch = Batch(channels, first, steps, kStepUs, gaps);
    recording.plugin.Prepare(batch);
    first += steps;
    delivered += static_cast<std::int64_t>(batch.size());
    state.ResumeTiming();
    const auto begin = Clock::now();
    recording.thread->AddData();
    addDataNs += std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  }
  state.SetItemsProcessed(delivered);
  const double nsPerSample = addDataNs / static_cast<double>(delivered);
  state.counters["ns_per_sample"] = nsPerSample;
  state.counters["memcpy_ns_per_sample"] = memcpyNs;
  state.counters["x_memcpy"] = nsPerSample / memcpyNs;
}
BENCHMARK(BM_AddData)
    ->ArgsProduct({{1, 16, 256, 384}, {0, 1}})
    ->ArgNames({"channels", "gaps"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Delivers, at each poll, every sample that the wall time since its first poll has made, as a
// device at that rate would, and after Stop what was made until then, with the transfer
// complete. Measures on the calling thread how much CPU it spends in all and how much of it
// inside this plug-in's own GetData.
class StreamingGenerator : public fake::FakeDataGenerator {
 public:
  StreamingGenerator(int channels, double rate) : m_channels(channels), m_rate(rate) {
    SetChannels(Channels(channels, rate));
  }

  // [host thread] The device stops now: the next poll hands over the rest.
  void StopNow() {
    std::lock_guard lock(m_stopMutex);
    m_stop = Clock::now();
  }

  HRESULT GetData(std::int32_t* count, KACPlgDataRecord** data, boolean* complete) override {
    const double entered = ThreadCpuSeconds();
    const auto now = Clock::now();
    if (m_polls == 0) {
      m_start = now;
      m_firstCpu = entered;
    }
    const std::optional<Clock::time_point> stop = Stop();
    const auto end = stop ? std::min(*stop, now) : now;
    const double elapsedUs = std::chrono::duration<double, std::micro>(end - m_start).count();
    const auto until = std::max(m_next, static_cast<std::int64_t>(elapsedUs * m_rate / 1e6));
    const std::int64_t records = (until - m_next) * m_channels;
    *count = static_cast<std::int32_t>(records);
    *data = records == 0 ? nullptr
                         : static_cast<KACPlgDataRecord*>(CoTaskMemAlloc(
                               static_cast<std::size_t>(records) * sizeof(KACPlgDataRecord)));
    KACPlgDataRecord* record = *data;
    for (; m_next < until; ++m_next) {
      const std::int64_t timeUs = std::llround(static_cast<double>(m_next) * 1e6 / m_rate);
      for (int c = 1; c <= m_channels; ++c) *record++ = {c, timeUs, 0.5 * c};
    }
    *complete = stop ? 1 : 0;
    ++m_polls;
    m_lastCpu = entered;
    m_lastWall = now;
    m_pluginCpuBeforeLast = m_pluginCpu;
    m_pluginCpu += ThreadCpuSeconds() - entered;
    polls.Count();
    return S_OK;
  }

  // Between the first and the last poll: the caller's CPU time over the wall time, in all and
  // without the plug-in's own work.
  double CallerShare() const { return (m_lastCpu - m_firstCpu) / WallSeconds(); }
  double HostShare() const {
    return (m_lastCpu - m_firstCpu - m_pluginCpuBeforeLast) / WallSeconds();
  }
  std::int64_t Samples() const { return m_next * m_channels; }
  double WallSeconds() const { return std::chrono::duration<double>(m_lastWall - m_start).count(); }

 private:
  std::optional<Clock::time_point> Stop() {
    std::lock_guard lock(m_stopMutex);
    return m_stop;
  }

  const int m_channels;
  const double m_rate;
  std::mutex m_stopMutex;
  std::optional<Clock::time_point> m_stop;  // (m_stopMutex)
  Clock::time_point m_start;
  Clock::time_point m_lastWall;
  std::int64_t m_next = 0;
  std::int64_t m_polls = 0;
  double m_firstCpu = 0;
  double m_lastCpu = 0;
  double m_pluginCpu = 0;
  double m_pluginCpuBeforeLast = 0;
};

constexpr int kProbeChannels = 384;
constexpr double kProbeRate = 30000.0;
constexpr auto kTick = std::chrono::milliseconds(300);

// The least any host must do, on a thread that wakes as the worker does: each block read
// once, each value put into its channel's buffer, one write(2) per channel per tick.
double FloorShare(int polls, const std::filesystem::path& folder) {
  StreamingGenerator plugin(kProbeChannels, kProbeRate);
  std::vector<int> files;
  for (int c = 1; c <= kProbeChannels; ++c) {
    const auto path = folder / ("floor" + std::to_string(c));
    files.push_back(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  }
  std::thread floor([&] {
    std::vector<std::vector<double>> buffers(kProbeChannels);
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (int poll = 0; poll < polls; ++poll) {
      never.wait_for(lock, kTick);
      std::int32_t count = 0;
      KACPlgDataRecord* records = nullptr;
      boolean complete = 0;
      plugin.GetData(&count, &records, &complete);
      for (std::int32_t i = 0; i < count; ++i) {
        const KACPlgDataRecord& record = records[i];
        const auto slot = static_cast<std::uint32_t>(record.channelId - 1);
        if (slot < buffers.size()) buffers[slot].push_back(record.value);
      }
      CoTaskMemFree(records);
      for (std::size_t c = 0; c < buffers.size(); ++c) {
        const std::size_t bytes = buffers[c].size() * sizeof(double);
        if (files[c] < 0 ||
            write(files[c], buffers[c].data(), bytes) != static_cast<ssize_t>(bytes)) {
          std::abort();  // the floor's figure would be meaningless
        }
        buffers[c].clear();
      }
    }
  });
  floor.join();
  for (const int fd : files) close(fd);
  return plugin.HostShare();
}

// The product's worker with its 300 ms tick, 384 channels at 30 kHz into files on disk, then
// stopped: the host's share of a core, how long after the stop the last sample was stored and
// the files were saved (synced), and beside them the floor's share on the same machine in the
// same run.
void BM_Recording384x30kHz(benchmark::State& state) {
  const int polls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    lum_test::TempRegistry registry;
    lum_test::TempDir data;
    StreamingGenerator plugin(kProbeChannels, kProbeRate);
    double behindMs = 0;
    Clock::time_point stopped;
    {
      BenchThread thread(fake::Wrap(&plugin), KCGenGUID(), u"Probe", data.Path().u16string(), u"",
                         nullptr);
      thread.PreStart();
      thread.Start(KCGenTime::Now());
      plugin.polls.WaitForPolls(polls + 1, std::chrono::seconds(120));
      thread.Stop(KCGenTime::Now());
      stopped = Clock::now();
      plugin.StopNow();
      while (!thread.IsTransferComplete() && Clock::now() - stopped < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      behindMs = std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
      thread.PostStop();
    }  // the worker ends once it has saved the files
    const double savedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
    const double floor = FloorShare(polls, data.Path());
    state.counters["host_cpu_share_pct"] = 100.0 * plugin.HostShare();
    state.counters["worker_cpu_share_pct"] = 100.0 * plugin.CallerShare();
    state.counters["floor_cpu_share_pct"] = 100.0 * floor;
    state.counters["x_floor"] = plugin.HostShare() / floor;
    state.counters["behind_at_stop_ms"] = behindMs;
    state.counters["saved_after_stop_ms"] = savedMs;
    state.counters["tick_ms"] = static_cast<double>(kTick.count());
    state.counters["samples_per_s"] = static_cast<double>(plugin.Samples()) / plugin.WallSeconds();
  }
}
BENCHMARK(BM_Recording384x30kHz)
    ->Arg(20)   // polls, 6 seconds
    ->Arg(100)  // 30 seconds
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
