/*
 * Gathers the counters that the running threads and logs hold into one RecordingQuality.
 * LiveQuality fixes the length first, because outages and channels are measured against it, then
 * goes through outages, clocks, data channels and event generators. The helpers turn one channel's
 * figures from microseconds into seconds and into the types of the result. ExplainQuality comes
 * last, when the structure is filled. No state is kept here between calls, so it can be called
 * during the recording, without a stop, and again at the end.
 */
#include "session/live_quality.h"

#include <map>

#include "recording/text_format.h"

namespace lumplg {

namespace {

constexpr double kMicrosecondsPerSecond = 1e6;

// Divides as double, so that 1,500,000 gives 1.5 and not 1.
double Seconds(std::int64_t us) { return static_cast<double>(us) / kMicrosecondsPerSecond; }

std::vector<SampleDrop> DropsOf(const KACPlgChannelFigures& figures) {
  // Pairs each drop reason of the data threads with the one in the result. A reason without a row
  // here would not be reported, and the rows' order is the order of the list.
  constexpr std::pair<KACPlgChannelFigures::DropReason, DropReason> kReasons[] = {
      {KACPlgChannelFigures::eDropAheadOfClock, DropReason::kAheadOfClock},
      {KACPlgChannelFigures::eDropOversizedGap, DropReason::kOversizedGap},
      {KACPlgChannelFigures::eDropBeyondRate, DropReason::kBeyondRate}};
  std::vector<SampleDrop> drops;
  for (const auto& [kind, reason] : kReasons) {
    const KACPlgChannelFigures::Drops dropped = figures.DropsOf(kind);
    // Without a dropped sample there is no first or last time to tell, so the reason is left out.
    if (dropped.samples == 0) continue;
    drops.push_back({reason, dropped.samples, Seconds(dropped.firstUs), Seconds(dropped.lastUs)});
  }
  return drops;
}

ChannelQuality ChannelOf(const std::string& generator, const KCPhyPhysfile& file,
                         const KACPlgChannelFigures& figures, const std::string& name) {
  ChannelQuality channel;
  channel.file = name;
  channel.generator = generator;
  channel.label = Utf8(file.GetField(KCPhyPhysfile::eFieldFirstText));
  channel.nominalRate = file.GetSampleRate();
  channel.samples = file.GetNrOfSamplesWritten();
  // Asked once, so that count, total, longest and list come from the same look at figures that may
  // still change.
  const KACPlgChannelFigures::Gaps gaps = figures.GapsSoFar();
  channel.valueless = gaps.valueless;
  channel.gapCount = gaps.count;
  channel.gapSeconds = Seconds(gaps.totalUs);
  channel.longestGap = Seconds(gaps.longestUs);
  for (const auto& [startUs, durationUs] : gaps.first) {
    channel.gaps.push_back({Seconds(startUs), Seconds(durationUs), GapCause::kTimesJumped, ""});
  }
  channel.drops = DropsOf(figures);
  channel.jitterMedianMs = figures.LatenessMs(0.5);
  channel.jitterP99Ms = figures.LatenessMs(0.99);
  return channel;
}

}  // namespace

RecordingQuality LiveQuality(
    const SessionPlugins& plugins, const OutageLog& outages,
    const std::vector<PluginClocks>& clocks, const RequestFigures& requests, const KCGenTime& start,
    const std::optional<KCGenTime>& stop,
    const std::function<std::string(const std::filesystem::path&)>& fileName) {
  RecordingQuality quality;
  // While it records, the length runs up to now and so grows from call to call.
  quality.length = Seconds(((stop ? *stop : KCGenTime::Now()) - start).GetMicroseconds());
  for (const SessionOutage& outage : outages.All()) {
    // The ending of the cause text is the only sign of a restart, and OutageLog::Take tests the
    // same words; a change to them must be made in both places.
    const bool restarted = outage.cause.ends_with("; restarted");
    std::optional<double> end;
    // A plug-in that did not come back is out until the stop: lost at 120 s of a 600 s recording,
    // it gets the end 600. The end stays empty while it still records, and for a restarted
    // plug-in, whose moment of return is not known here.
    if (!restarted && stop) end = quality.length;
    // The platform counts from 1970, so the start is subtracted; an outage before the start gets a
    // negative time.
    quality.outages.push_back({outage.plugin, outage.clsid,
                               Seconds(outage.timeUs - start.GetMicroseconds()), end, restarted,
                               outage.cause});
  }
  for (const PluginClocks& plugin : clocks) quality.clocks.push_back(ClockQualityOf(plugin));
  for (const DataPlugin& plugin : plugins.data) {
    const std::string generator = Utf8(plugin.record.info.GetDisplayName());
    // By path, so that a plug-in with a file per channel is not paired in the square of them.
    std::multimap<std::filesystem::path, const KCPhyPhysfile*> filesByPath;
    for (const auto& file : plugin.files) filesByPath.emplace(file->GetPath(), file.get());
    for (const KACPlgFileFigures& figures : plugin.figures) {
      const auto [first, last] = filesByPath.equal_range(figures.file);
      // Files with the same path each get a channel of their own from the same figures; figures
      // whose path matches no file give none.
      for (auto match = first; match != last; ++match) {
        ChannelQuality channel =
            ChannelOf(generator, *match->second, *figures.figures, fileName(figures.file));
        // Every channel's time line starts with the recording's: the worker alone moves a
        // file's start, and only that of a channel the plug-in did not report at Start.
        FinishChannel(&channel, 0, quality.length, stop.has_value());
        quality.channels.push_back(std::move(channel));
      }
    }
  }
  // The index ties three lists together: plug-in, thread and request figures at the same position
  // belong to one generator, as ElementRequests::Answer adds them by the thread's position.
  for (std::size_t i = 0; i < plugins.events.size(); ++i) {
    const EventPlugin& plugin = plugins.events[i];
    // Once the files are collected, the thread is gone and the plug-in keeps its figures.
    const KACPlgExternalEventGeneratorThread* thread = plugins.eventThreads[i].get();
    const RequestFigures::Figures figures = requests.Of(i);
    EventQuality events;
    if (!plugin.record.files.empty()) events.file = fileName(plugin.record.files.front());
    events.generator = Utf8(plugin.record.info.GetDisplayName());
    events.events = static_cast<std::int64_t>(thread ? thread->GetEventCount() : plugin.events);
    events.unknownElements = figures.unknownEvents;
    events.elementRequests = figures.requests;
    const std::uint64_t refused = thread ? thread->GetRefusedReplies() : plugin.refusedReplies;
    if (refused > 0) {
      events.drops.push_back(
          {"replies refused as inconsistent", static_cast<std::int64_t>(refused)});
    }
    quality.events.push_back(std::move(events));
  }
  ExplainQuality(&quality);
  return quality;
}

}  // namespace lumplg
