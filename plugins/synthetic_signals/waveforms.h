// The signals of Synthetic Signals: each value is a function of the time alone, so that a
// recording can be checked sample by sample.
#pragma once

#include <cstdint>

namespace lum_samples {

enum class SignalKind { kHeart, kSkinConductance, kRespiration };

// The value at a time in microseconds since the recording's start.
double SignalValue(SignalKind kind, std::int64_t time);

// In seconds since the start: an ECG-like P-QRS-T beat at 70 beats per minute, in mV.
double HeartSignal(double seconds);
// Skin conductance in microsiemens: a slow drift with a response every few seconds.
double SkinConductanceSignal(double seconds);
// Breathing at 15 breaths per minute, in arbitrary units.
double RespirationSignal(double seconds);

}  // namespace lum_samples
