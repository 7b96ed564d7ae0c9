// Synthetic Signals: a data generator with an ECG-like heart signal, skin conductance and
// respiration, as configured in its data folder's signals.json:
//
//   {
//     "time_scale": 1.0,        optional, > 0: recording time runs this much faster
//     "channels": [             1 to 64, ids unique
//       {"id": 1, "kind": "heart", "rate": 256, "first": "ECG", "second": "mV",
//        "third": "Lead II"}    kind: heart, skin_conductance or respiration; rate in Hz
//     ],
//     "dropout": {"channel": 1, "from_ms": 1200, "to_ms": 1500},   optional
//     "tail_ms": 600            optional: how old a sample is before the device hands it over
//   }
//
// Sample k of a channel lies at floor(k * 1e6 / rate) microseconds after Start; its value is
// a function of that time (waveforms.h). No samples in [from_ms, to_ms) of the dropout's
// channel. After Stop the samples before the stop follow over three polls, the last of them
// with the completion flag.
#pragma once

#include <cstdint>
#include <memory>

#include "plugins/common/generator_object.h"
#include "plugins/synthetic_signals/sample_stream.h"
#include "plugins/synthetic_signals/signal_settings.h"

namespace lum_samples {

class SyntheticSignals final
    : public GeneratorObject<IExternalDataGenerator, IID_IExternalDataGenerator> {
 public:
  SyntheticSignals();

  HRESULT GetChannels(LONG* count, KACPlgChannelRecord** channels) override;
  HRESULT GetData(LONG* count, KACPlgDataRecord** data, boolean* complete) override;

 private:
  LONG StatusCode() const override;
  void ApplySettings(const Json& document) override;
  Json DefaultSettings() const override;
  void OnStart() override;
  void OnStop() override;

  // Legend: (lock) under Mutex().
  std::shared_ptr<const SignalSettings> settings_;  // (lock) never null
  SampleStream stream_;                             // (lock) of the current recording
};

}  // namespace lum_samples
