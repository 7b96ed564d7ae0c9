// The settings of Synthetic Signals, as read from its signals.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/common/settings_json.h"
#include "plugins/synthetic_signals/waveforms.h"

namespace lum_samples {

struct ChannelSettings {
  std::int32_t id = 0;
  SignalKind kind = SignalKind::kHeart;
  double rate = 0;  // samples per second
  std::u16string firstText;
  std::u16string secondText;
  std::u16string thirdText;
};

// No samples of one channel in [from, to), microseconds.
struct Dropout {
  std::int32_t channel = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

struct SignalSettings {
  std::vector<ChannelSettings> channels;
  std::optional<Dropout> dropout;
  std::int64_t tail = 0;  // microseconds a sample waits in the device before it is delivered
};

// Throws SettingsError for a document that is no signal settings.
SignalSettings ParseSignalSettings(const Json& document);

// Heart at 256 Hz, skin conductance at 32 Hz, respiration at 25 Hz, a dropout on the heart
// channel from 1.2 to 1.5 seconds, and a tail of 600 ms.
Json DefaultSignalSettings();

}  // namespace lum_samples
