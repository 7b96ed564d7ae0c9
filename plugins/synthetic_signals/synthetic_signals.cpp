/*
 * Hands the host the configured channels and the generated samples as arrays from the task
 * allocator. OnStart builds a new stream on the current settings, GetData draws from it at each
 * poll, and OnStop gives it the end time. The stream shares ownership of its settings, so a later
 * ApplySettings replaces settings_ without changing a recording under way.
 */
#include "plugins/synthetic_signals/synthetic_signals.h"

#include <cstring>
#include <vector>

#include "platform/com_api.h"

namespace lum_samples {
namespace {

constexpr PluginTexts kTexts = {u"Synthetic Signals", u"LUMPlugin Samples",
                                u"Copyright (c) 2026 LUMPlugin Samples", u"1.0"};

// A host that polls seldom still gets arrays of a sensible size; the rest waits for the next.
constexpr std::size_t kMaxSamplesPerPoll = std::size_t{1} << 20;

// Zeroed records from the task allocator, padding included.
template <typename Record>
Record* AllocateRecords(std::size_t count) {
  void* block = CoTaskMemAlloc(count * sizeof(Record));
  // KACPlgDataRecord has four bytes of padding after channelId that setting the fields would not
  // clear.
  if (block != nullptr) std::memset(block, 0, count * sizeof(Record));
  return static_cast<Record*>(block);
}

}  // namespace

// Parsing the defaults here gives settings_ a value before any ApplySettings, so GetChannels can
// read it at once.
SyntheticSignals::SyntheticSignals()
    : GeneratorObject(kTexts, "signals.json"),
      settings_(
          std::make_shared<const SignalSettings>(ParseSignalSettings(DefaultSignalSettings()))) {}

HRESULT SyntheticSignals::GetChannels(LONG* count, KACPlgChannelRecord** channels) {
  if (count == nullptr || channels == nullptr) return E_POINTER;
  *count = 0;
  *channels = nullptr;
  return Guarded([&] {
    std::lock_guard lock(Mutex());
    const auto& configured = settings_->channels;
    KACPlgChannelRecord* records = AllocateRecords<KACPlgChannelRecord>(configured.size());
    if (records == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < configured.size(); ++i) {
      records[i].channelId = configured[i].id;
      records[i].sampleRate = configured[i].rate;
      CopyText(configured[i].firstText, records[i].firstText);
      CopyText(configured[i].secondText, records[i].secondText);
      CopyText(configured[i].thirdText, records[i].thirdText);
    }
    *channels = records;
    *count = static_cast<LONG>(configured.size());
    return S_OK;
  });
}

HRESULT SyntheticSignals::GetData(LONG* count, KACPlgDataRecord** data, boolean* complete) {
  if (count == nullptr || data == nullptr || complete == nullptr) return E_POINTER;
  *count = 0;
  *data = nullptr;
  *complete = 0;
  return Guarded([&] {
    std::lock_guard lock(Mutex());
    if (CurrentPhase() == Phase::kBeforeStart) return S_OK;
    // The stream moves on only once the samples are handed over.
    SampleStream next = stream_;
    // The cap bounds one array at 1048576 records of 24 bytes and keeps the count within a LONG.
    const std::vector<Sample> samples = next.Take(Clock().Now(), kMaxSamplesPerPoll);
    if (!samples.empty()) {
      KACPlgDataRecord* records = AllocateRecords<KACPlgDataRecord>(samples.size());
      // Leaving here drops the copy with its indices and tail step, so the next poll draws the
      // same samples again.
      if (records == nullptr) return E_OUTOFMEMORY;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        records[i].channelId = samples[i].channel;
        records[i].time = samples[i].time;
        records[i].value = samples[i].value;
      }
      *data = records;
      *count = static_cast<LONG>(samples.size());
    }
    // Must come before Complete, so that the call with the last samples also sets the flag.
    stream_ = std::move(next);
    *complete = stream_.Complete() ? 1 : 0;
    return S_OK;
  });
}

LONG SyntheticSignals::StatusCode() const { return kPlgStatusReady; }

void SyntheticSignals::ApplySettings(const Json& document) {
  // Parsing comes first: if it throws, the old settings stay in place.
  settings_ = std::make_shared<const SignalSettings>(ParseSignalSettings(document));
}

Json SyntheticSignals::DefaultSettings() const { return DefaultSignalSettings(); }

// A new stream also clears the indices, stop time and tail count of the recording before.
void SyntheticSignals::OnStart() { stream_ = SampleStream(settings_); }

void SyntheticSignals::OnStop() { stream_.Stop(StopTime()); }

}  // namespace lum_samples
