// A plug-in in a surrogate beside the same plug-in in-process: the round trip of an empty
// call, and the samples per second of a 384-channel probe's fetches, each as the host reads
// them (records converted and the block freed); the same through a link that cannot reach the
// shared region, as a plug-in on another machine sends them, with the bytes that crossed the
// socket per sample and the CPU of both ends; and the events of an event plug-in at 30 k/s.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/plugin_interfaces.h"
#include "com/reply_converter.h"
#include "platform/com_api.h"
#include "support/com_scope.h"
#include "support/temp_registry.h"
#include "surrogate/generator_proxy.h"
#include "surrogate/proxy_connection.h"

namespace {

constexpr CLSID kProbe = {0x7E57B384, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
constexpr int kSamplesPerChannel = 9000;  // one 300 ms poll at 30 kHz
constexpr int kChannels = 384;
constexpr double kStreamSamplesPerSecond = 384 * 30000.0;
constexpr int kEventsPerPoll = 9000;  // one 300 ms poll at 30 k events/s
constexpr CLSID kEventServer = {0x7E57E000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};

// The probe, registered in a registry of its own for the whole run.
class ProbeRegistry {
 public:
  ProbeRegistry() {
    setenv("LUM_PROBE_BURST", std::to_string(kSamplesPerChannel).c_str(), 1);
    setenv("LUM_TEST_SERVER_BEHAVIOUR",
           ("Tests.EventServer=events_per_poll=" + std::to_string(kEventsPerPoll)).c_str(), 1);
    lum_test::ComScope com;
    m_registered = CoRegisterServer(LUM_BENCH_PROBE_SERVER) == S_OK &&
                   CoRegisterServer(LUM_BENCH_EVENT_SERVER) == S_OK;
  }
  bool Registered() const { return m_registered; }

 private:
  lum_test::TempRegistry m_registry;
  bool m_registered = false;
};

const ProbeRegistry& Probe() {
  static ProbeRegistry registry;
  return registry;
}

IExternalDataGenerator* Create(DWORD context) {
  void* object = nullptr;
  if (!Probe().Registered() ||
      FAILED(CoCreateInstance(kProbe, nullptr, context, IID_IExternalDataGenerator, &object))) {
    return nullptr;
  }
  auto* probe = static_cast<IExternalDataGenerator*>(object);
  probe->SetMode(kPlgModeRecord);
  probe->Notify(kPlgNotifyPreStart);
  probe->Notify(kPlgNotifyStart);
  probe->Start(tagKCIdtDateTime{});
  return probe;
}

void BM_EmptyCall(benchmark::State& state, DWORD context) {
  lum_test::ComScope com;
  IExternalDataGenerator* probe = Create(context);
  if (probe == nullptr) return state.SkipWithError("the probe cannot be created");
  for (auto _ : state) {
    std::int32_t status = 0;
    benchmark::DoNotOptimize(probe->GetStatus(&status));
  }
  probe->Release();
}

void BM_ProbeFetch(benchmark::State& state, DWORD context) {
  lum_test::ComScope com;
  IExternalDataGenerator* probe = Create(context);
  if (probe == nullptr) return state.SkipWithError("the probe cannot be created");
  std::vector<Plg::KACPluginData> samples;
  std::int64_t fetched = 0;
  for (auto _ : state) {
    std::int32_t count = 0;
    KACPlgDataRecord* data = nullptr;
    boolean complete = 0;
    if (FAILED(probe->GetData(&count, &data, &complete))) {
      return state.SkipWithError("GetData failed");
    }
    samples.clear();
    KACPlgReplyConverter::ConvertData(count, data, &samples);
    fetched += count;
  }
  state.SetItemsProcessed(fetched);
  state.counters["samples_per_fetch"] = kSamplesPerChannel * kChannels;
  probe->Release();
}

// A figure of a process from /proc: the CPU seconds it spent (user + system), its peak memory.
double CpuSeconds(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double StatusMiB(const std::string& process, const std::string& key) {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024;
  }
  return 0;
}

// The bytes this process has read, sockets included.
double BytesRead() {
  std::ifstream io("/proc/self/io");
  for (std::string key, value; io >> key >> value;) {
    if (key == "rchar:") return std::stod(value);
  }
  return 0;
}

// The surrogate this process started last.
pid_t NewestSurrogate() {
  pid_t newest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(lumplg-surrogat") == std::string::npos) continue;
    int parent = 0;
    char state = '?';
    std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &parent);
    const pid_t process = std::stoi(entry.path().filename().string());
    if (parent == getpid() && state != 'Z' && process > newest) newest = process;
  }
  return newest;
}

// The figures of a fetch loop through a surrogate: the surrogate's CPU and the host's, each as
// the share of a core that items at rate per second would take, and the bytes read per item.
class Ends {
 public:
  Ends()
      : m_surrogate(NewestSurrogate()),
        m_surrogateCpu(CpuSeconds(m_surrogate)),
        m_read(BytesRead()) {}
  void Report(benchmark::State& state, double items, double ratePerSecond) const {
    if (items <= 0) return;
    const double seconds = items / ratePerSecond;  // of the stream the items are
    state.counters["surrogate_core"] = (CpuSeconds(m_surrogate) - m_surrogateCpu) / seconds;
    state.counters["wire_bytes_per_item"] = (BytesRead() - m_read) / items;
    state.counters["surrogate_peak_MiB"] = StatusMiB(std::to_string(m_surrogate), "VmHWM:");
    state.counters["host_peak_MiB"] = StatusMiB("self", "VmHWM:");
  }

 private:
  pid_t m_surrogate;
  double m_surrogateCpu;
  double m_read;
};

// The probe's fetches over a link that cannot reach the shared region: the socket path of a
// plug-in on another machine. The host's CPU is the benchmark's CPU time; host_core is that
// as the share of a core that the 384 ch x 30 kHz stream takes.
void BM_ProbeFetchWithoutRegion(benchmark::State& state) {
  if (!Probe().Registered()) return state.SkipWithError("the probe cannot be registered");
  // On a thread of its own: one event loop a thread, and the platform's proxies have theirs.
  std::thread([&state] {
    lum_test::ComScope com;
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lumplg-surrogate")
            .string();
    std::shared_ptr<surrogate::SurrogateLink> link;
    std::string error;
    if (FAILED(surrogate::SurrogateLink::Start(program, kProbe, IID_IExternalDataGenerator, &link,
                                               &error))) {
      return state.SkipWithError(error.c_str());
    }
    link->ForgoRegion();
    auto* probe = new surrogate::DataGeneratorProxy(link);
    probe->SetMode(kPlgModeRecord);
    probe->Notify(kPlgNotifyPreStart);
    probe->Notify(kPlgNotifyStart);
    probe->Start(tagKCIdtDateTime{});
    std::vector<Plg::KACPluginData> samples;
    double fetched = 0;
    const Ends ends;
    for (auto _ : state) {
      std::int32_t count = 0;
      KACPlgDataRecord* data = nullptr;
      boolean complete = 0;
      if (const HRESULT hr = probe->GetData(&count, &data, &complete); FAILED(hr)) {
        return state.SkipWithError(("GetData failed: " + std::to_string(hr)).c_str());
      }
      samples.clear();
      KACPlgReplyConverter::ConvertData(count, data, &samples);
      fetched += count;
    }
    ends.Report(state, fetched, kStreamSamplesPerSecond);
    state.SetItemsProcessed(static_cast<std::int64_t>(fetched));
    probe->Release();
  }).join();
}

// The events of one poll at 30 k events/s, as the host reads them; in-process beside a
// surrogate. Per event: the items/s figure; of the surrogate: its CPU, memory and the bytes a
// poll's reply took on the socket.
void BM_EventFetch(benchmark::State& state, DWORD context) {
  lum_test::ComScope com;
  void* object = nullptr;
  if (!Probe().Registered() || FAILED(CoCreateInstance(kEventServer, nullptr, context,
                                                       IID_IExternalEventGenerator, &object))) {
    return state.SkipWithError("the event server cannot be created");
  }
  auto* source = static_cast<IExternalEventGenerator*>(object);
  source->SetMode(kPlgModeRecord);
  source->Notify(kPlgNotifyPreStart);
  source->Notify(kPlgNotifyStart);
  source->Start(tagKCIdtDateTime{});
  std::vector<Plg::KACPluginEvent> events;
  double fetched = 0;
  const std::unique_ptr<Ends> ends(context == CLSCTX_LOCAL_SERVER ? new Ends : nullptr);
  for (auto _ : state) {
    std::int32_t count = 0;
    KACPlgEventRecord* records = nullptr;
    boolean complete = 0;
    if (FAILED(source->GetEvents(&count, &records, &complete))) {
      return state.SkipWithError("GetEvents failed");
    }
    events.clear();
    KACPlgReplyConverter::ConvertEvents(count, records, &events);
    fetched += static_cast<double>(events.size());
  }
  if (ends != nullptr) ends->Report(state, fetched, 30000.0);
  state.SetItemsProcessed(static_cast<std::int64_t>(fetched));
  source->Release();
}

// Real time: the plug-in's share runs in another process, and keeping up is a matter of the
// wall clock. The CPU time is the host's alone.
BENCHMARK_CAPTURE(BM_EmptyCall, in_process, CLSCTX_INPROC_SERVER)->UseRealTime();
BENCHMARK_CAPTURE(BM_EmptyCall, surrogate, CLSCTX_LOCAL_SERVER)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProbeFetch, in_process, CLSCTX_INPROC_SERVER)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ProbeFetch, surrogate, CLSCTX_LOCAL_SERVER)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ProbeFetchWithoutRegion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EventFetch, in_process, CLSCTX_INPROC_SERVER)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EventFetch, surrogate, CLSCTX_LOCAL_SERVER)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
