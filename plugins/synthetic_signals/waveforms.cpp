#include "plugins/synthetic_signals/waveforms.h"

#include <cmath>
#include <iterator>
#include <numbers>

namespace lum_samples {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

struct Wave {
  double center;     // seconds after the beat's start
  double amplitude;  // mV
  double width;      // seconds (standard deviation)
};

// P, Q, R, S and T; all lie well inside one beat, so a beat never reaches into the next.
constexpr Wave kBeatWaves[] = {
    {0.16, 0.12, 0.025},  {0.27, -0.12, 0.010}, {0.30, 1.10, 0.012},
    {0.33, -0.22, 0.010}, {0.55, 0.30, 0.045},
};
constexpr double kBeatPeriod = 60.0 / 70.0;

constexpr double kFirstResponse = 0.8;     // seconds
constexpr double kResponsePeriod = 5.5;    // seconds
constexpr double kResponseRise = 0.75;     // seconds
constexpr double kResponseDecay = 4.0;     // seconds
constexpr double kResponseHorizon = 60.0;  // later on a response has died away
constexpr double kResponseAmplitudes[] = {0.35, 0.15, 0.6, 0.25};

constexpr double kBreathFrequency = 15.0 / 60.0;

double Gaussian(double x, const Wave& wave) {
  const double z = (x - wave.center) / wave.width;
  return wave.amplitude * std::exp(-0.5 * z * z);
}

// A response rises and decays; scaled so that its peak is 1.
double ResponseShape(double sinceOnset) {
  static const double peakAt = std::log(kResponseDecay / kResponseRise) * kResponseDecay *
                               kResponseRise / (kResponseDecay - kResponseRise);
  static const double peak = std::exp(-peakAt / kResponseDecay) - std::exp(-peakAt / kResponseRise);
  return (std::exp(-sinceOnset / kResponseDecay) - std::exp(-sinceOnset / kResponseRise)) / peak;
}

}  // namespace

double HeartSignal(double seconds) {
  const double inBeat = std::fmod(seconds, kBeatPeriod);
  const double baselineWander = 0.03 * std::sin(kTwoPi * 0.15 * seconds);
  double value = baselineWander;
  for (const Wave& wave : kBeatWaves) value += Gaussian(inBeat, wave);
  return value;
}

double SkinConductanceSignal(double seconds) {
  double value = 2.0 + 0.4 * std::sin(kTwoPi * seconds / 90.0);
  const double sinceFirst = seconds - kFirstResponse;
  if (sinceFirst < 0) return value;
  const auto latest = static_cast<long long>(sinceFirst / kResponsePeriod);
  const auto horizon = static_cast<long long>(kResponseHorizon / kResponsePeriod);
  for (long long n = latest; n >= 0 && n >= latest - horizon; --n) {
    const double amplitude =
        kResponseAmplitudes[static_cast<std::size_t>(n) % std::size(kResponseAmplitudes)];
    value += amplitude * ResponseShape(sinceFirst - static_cast<double>(n) * kResponsePeriod);
  }
  return value;
}

double RespirationSignal(double seconds) {
  const double phase = kTwoPi * kBreathFrequency * seconds;
  // The harmonic makes breathing in quicker than breathing out.
  return std::sin(phase) - 0.25 * std::cos(2 * phase);
}

double SignalValue(SignalKind kind, std::int64_t time) {
  const double seconds = static_cast<double>(time) / 1e6;
  switch (kind) {
    case SignalKind::kHeart:
      return HeartSignal(seconds);
    case SignalKind::kSkinConductance:
      return SkinConductanceSignal(seconds);
    case SignalKind::kRespiration:
      return RespirationSignal(seconds);
  }
  return 0;
}

}  // namespace lum_samples
