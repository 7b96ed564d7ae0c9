/*
 * Turns a settings document into checked SignalSettings, with times converted from milliseconds to
 * the microseconds that sample times use. Channels are read first, then the dropout, then the
 * tail; the first broken rule throws SettingsError, so a caller gets complete settings or none.
 * The defaults are built as a document of the same form and so can go through the same parser.
 */
#include "plugins/synthetic_signals/signal_settings.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace lum_samples {
namespace {

constexpr std::size_t kMaxChannels = 64;
constexpr double kMaxRate = 100000;  // samples per second
// As microseconds this is 1e15, which fits 64 bits and stays below 2^53, so a double still holds
// it exactly.
constexpr double kMaxTimeMs = 1e12;  // some thirty years into a recording
constexpr double kMaxTailMs = 60000;
constexpr std::int32_t kIdMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kIdMax = std::numeric_limits<std::int32_t>::max();

struct KindName {
  const char* name;
  SignalKind kind;
};
constexpr KindName kKindNames[] = {{"heart", SignalKind::kHeart},
                                   {"skin_conductance", SignalKind::kSkinConductance},
                                   {"respiration", SignalKind::kRespiration}};

SignalKind ParseKind(const Json& channel) {
  const auto found = channel.find("kind");
  // A kind that is not a string is reported as missing too.
  if (found == channel.end() || !found->is_string()) throw SettingsError("kind: missing");
  for (const KindName& entry : kKindNames) {
    if (*found == entry.name) return entry.kind;
  }
  throw SettingsError("kind: unknown");
}

// Rounds to the nearest microsecond: 0.0006 ms becomes 1, 0.0004 ms becomes 0.
std::int64_t Microseconds(double milliseconds) { return std::llround(milliseconds * 1000.0); }

ChannelSettings ParseChannel(const Json& channel) {
  RequireObject(channel, "channel");
  ChannelSettings parsed;
  parsed.id = IntegerField(channel, "id", std::nullopt, kIdMin, kIdMax);
  parsed.kind = ParseKind(channel);
  // The lower bound keeps the rate above zero, since SampleTime divides by it; 1e-3 means one
  // sample every 1000 seconds.
  parsed.rate = NumberField(channel, "rate", std::nullopt, 1e-3, kMaxRate);
  parsed.firstText = TextField(channel, "first");
  parsed.secondText = TextField(channel, "second");
  parsed.thirdText = TextField(channel, "third");
  return parsed;
}

std::optional<Dropout> ParseDropout(const Json& document) {
  const auto found = document.find("dropout");
  if (found == document.end() || found->is_null()) return std::nullopt;
  RequireObject(*found, "dropout");
  Dropout dropout;
  dropout.channel = IntegerField(*found, "channel", std::nullopt, kIdMin, kIdMax);
  dropout.from = Microseconds(NumberField(*found, "from_ms", std::nullopt, 0, kMaxTimeMs));
  dropout.to = Microseconds(NumberField(*found, "to_ms", std::nullopt, 0, kMaxTimeMs));
  // Equal ends pass: the range is half-open, so it is then empty and drops no sample.
  if (dropout.to < dropout.from) throw SettingsError("dropout: ends before it begins");
  return dropout;
}

Json Channel(int id, const char* kind, double rate, const char* first, const char* second,
             const char* third) {
  // Each inner pair begins with a string, so the braces build a JSON object, not an array of
  // arrays.
  return {{"id", id},       {"kind", kind},     {"rate", rate},
          {"first", first}, {"second", second}, {"third", third}};
}

}  // namespace

SignalSettings ParseSignalSettings(const Json& document) {
  SignalSettings settings;
  const Json& channels = ArrayField(document, "channels");
  if (channels.empty() || channels.size() > kMaxChannels) {
    throw SettingsError("channels: between 1 and " + std::to_string(kMaxChannels));
  }
  std::set<std::int32_t> ids;
  for (const Json& channel : channels) {
    settings.channels.push_back(ParseChannel(channel));
    // The dropout finds its channel by id, so a repeated id would make it hit two channels.
    if (!ids.insert(settings.channels.back().id).second) throw SettingsError("id: twice");
  }
  settings.dropout = ParseDropout(document);
  settings.tail = Microseconds(NumberField(document, "tail_ms", 600.0, 0, kMaxTailMs));
  return settings;
}

Json DefaultSignalSettings() {
  return {{"channels", Json::array({Channel(1, "heart", 256, "ECG", "mV", "Lead II"),
                                    Channel(2, "skin_conductance", 32, "EDA", "uS", ""),
                                    Channel(3, "respiration", 25, "Resp", "a.u.", "")})},
          {"dropout", {{"channel", 1}, {"from_ms", 1200}, {"to_ms", 1500}}},
          {"tail_ms", 600}};
}

}  // namespace lum_samples
