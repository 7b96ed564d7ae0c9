// The cost of one idle tick of the data generator's worker (acquiring, the plug-in has nothing
// to hand over), in CPU time of the worker thread, against a bare thread that wakes from a
// timed wait on a condition variable as often.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "data/data_generator_thread.h"
#include "support/fake_wrappers.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"

namespace {

constexpr int kTicks = 500;

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class TickThread : public KACPlgExternalDataGeneratorThread {
 public:
  using KACPlgExternalDataGeneratorThread::KACPlgExternalDataGeneratorThread;
  using KACPlgExternalDataGeneratorThread::SetPollInterval;
};

// Hands over nothing and notes the worker's CPU time at its first poll and at the poll that
// ends the measurement, and does nothing else, so that a tick costs what the host makes it
// cost.
class IdleGenerator : public fake::FakeDataGenerator {
 public:
  explicit IdleGenerator(int channels) {
    std::vector<Plg::KACPlgChannelInfo> list;
    for (int c = 1; c <= channels; ++c) list.push_back({c, 30000.0, u"Idle", u"uV", u""});
    SetChannels(list);
  }

  HRESULT GetData(std::int32_t* count, KACPlgDataRecord** data, boolean* complete) override {
    *count = 0;
    *data = nullptr;
    *complete = 0;
    ++m_polls;
    if (m_polls == 1) m_firstCpu = ThreadCpuSeconds();
    if (m_polls == kTicks + 1) {
      m_lastCpu = ThreadCpuSeconds();
      measured.Count();
    }
    return S_OK;
  }

  double CpuPerTick() const { return (m_lastCpu - m_firstCpu) / kTicks; }

  fake::PollCounter measured;

 private:
  int m_polls = 0;
  double m_firstCpu = 0;
  double m_lastCpu = 0;
};

// The reference: the bare wake-up that any timed worker pays.
double BareWakeupCpuSeconds() {
  std::mutex mutex;
  std::condition_variable never;
  double cpu = 0;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    never.wait_for(lock, std::chrono::milliseconds(1));
    const double first = ThreadCpuSeconds();
    for (int i = 0; i < kTicks; ++i) never.wait_for(lock, std::chrono::milliseconds(1));
    cpu = (ThreadCpuSeconds() - first) / kTicks;
  });
  waiter.join();
  return cpu;
}

// Ticks every millisecond instead of every 300, so that many ticks are counted in little time;
// each tick does the same work either way.
void BM_IdleWorkerTick(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  double tickCpu = 0;
  for (auto _ : state) {
    lum_test::TempRegistry registry;
    lum_test::TempDir data;
    IdleGenerator plugin(channels);
    {
      TickThread thread(fake::Wrap(&plugin), KCGenGUID(), u"Idle", data.Path().u16string(), u"",
                        nullptr);
      thread.SetPollInterval(1);
      thread.PreStart();
      thread.Start(KCGenTime::Now());
      plugin.measured.WaitForPolls(1, std::chrono::seconds(60));
      thread.Stop(KCGenTime::Now());
      thread.PostStop();
    }
    tickCpu = plugin.CpuPerTick();
  }
  const double bare = BareWakeupCpuSeconds();
  state.counters["tick_cpu_us"] = tickCpu * 1e6;
  state.counters["bare_wakeup_cpu_us"] = bare * 1e6;
  state.counters["x_bare_wakeup"] = tickCpu / bare;
  // At the product's 300 ms tick.
  state.counters["share_of_core_ppm"] = tickCpu / 0.3 * 1e6;
}
BENCHMARK(BM_IdleWorkerTick)
    ->Arg(1)
    ->Arg(384)
    ->ArgName("channels")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
