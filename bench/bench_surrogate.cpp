// A plug-in in a surrogate beside the same plug-in in-process: the round trip of an empty
// call, and the samples per second of a 384-channel probe's fetches, each as the host reads
// them (records converted and the block freed).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "com/plugin_interfaces.h"
#include "com/reply_converter.h"
#include "platform/com_api.h"
#include "support/com_scope.h"
#include "support/temp_registry.h"

namespace {

constexpr CLSID kProbe = {0x7E57B384, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
constexpr int kSamplesPerChannel = 9000;  // one 300 ms poll at 30 kHz
constexpr int kChannels = 384;

// The probe, registered in a registry of its own for the whole run.
class ProbeRegistry {
 public:
  ProbeRegistry() {
    setenv("LUM_PROBE_BURST", std::to_string(kSamplesPerChannel).c_str(), 1);
    lum_test::ComScope com;
    m_registered = CoRegisterServer(LUM_BENCH_PROBE_SERVER) == S_OK;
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

}  // namespace

BENCHMARK_MAIN();
