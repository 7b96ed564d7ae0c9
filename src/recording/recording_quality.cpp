/*
 * Works out how complete a recording is and turns the result into JSON and back. ComputeQuality
 * scans the channel files side by side and the event files one after another, and takes from the
 * recorder's earlier figures what the files cannot tell, such as drops and jitter. Value-less runs
 * and an early end become gaps with a provisional cause; ExplainQuality then matches these against
 * outages and drops, and sets the rate notes and verdicts. That step must come last, because it
 * reads the finished gaps, drops and outages together. The times of gaps, drops and outages are
 * seconds from the start of the recording.
 */
#include "recording/recording_quality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "recording/clock_measurement.h"
#include "recording/recording_error.h"
#include "recording/side_by_side.h"
#include "recording/text_format.h"

namespace lumplg {

namespace {

using json = nlohmann::json;

constexpr double kMicrosecondsPerSecond = 1e6;
// A gap list stays short for a file whose every other sample lacks its value; the figures
// still count every gap.
constexpr std::size_t kListedGaps = 100;
// From the last sample a plug-in's file holds to the moment its outage was noted, or to where
// its drops lie: a fetch's tick and a little more.
constexpr double kCauseSlack = 0.5;
// A file that ends this much (and two samples) before the stop has stopped early; less is the
// last fetch's share.
constexpr double kTailSlack = 0.5;
// A rate off by less than this share, or by fewer samples, is within what a fetch's edges and
// the rounding make.
constexpr double kRateTolerance = 0.005;
// RateNote takes the larger of the two limits, so these samples decide up to 600 expected ones
// (600 * 0.005 = 3) and the share decides beyond that.
constexpr double kRateSlackSamples = 3;

// Indexed by the enum's value, so the order must be that of QualityVerdict. The names are also
// what recording.json holds: one that is changed here no longer matches in files already written,
// and reads as the fallback.
constexpr std::array kVerdictNames{"whole", "gaps", "lost"};
// In the order of GapCause, under the same rule as the verdict names.
constexpr std::array kGapCauseNames{"times jumped", "outage", "restart", "samples dropped",
                                    "stopped"};
constexpr std::array kDropReasonNames{"too far ahead of the clock", "behind an oversized gap",
                                      "more than its rate allows"};

// The reverse of the name tables: the position of the matching name becomes the enum's value. A
// value that is missing, no string or not in the table gives fallback, so a name unknown here does
// not stop the reading.
template <typename Enum, std::size_t N>
Enum FromName(const std::array<const char*, N>& names, const json& value, Enum fallback) {
  if (!value.is_string()) return fallback;
  for (std::size_t i = 0; i < N; ++i) {
    if (value.get<std::string>() == names[i]) return static_cast<Enum>(i);
  }
  return fallback;
}

// A figure that JSON can carry: a non-finite one (a rate may be any double) is null.
json Number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
// An absent figure is written as null too, which GetOptionalNumber reads back as absent.
json Number(const std::optional<double>& value) { return value ? Number(*value) : json(nullptr); }

// Null is no number, so a figure that was not finite when written comes back as 0, not as infinity
// or NaN.
double GetNumber(const json& object, const char* key) {
  const auto value = object.find(key);
  return value != object.end() && value->is_number() ? value->get<double>() : 0.0;
}
std::optional<double> GetOptionalNumber(const json& object, const char* key) {
  const auto value = object.find(key);
  if (value == object.end() || !value->is_number()) return std::nullopt;
  return value->get<double>();
}
// Only a JSON integer counts: 3.0 is a floating-point number to the library and gives 0 here.
std::int64_t GetInteger(const json& object, const char* key) {
  const auto value = object.find(key);
  return value != object.end() && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}
// Keeps "not known" apart from a count of 0, which GetInteger cannot do.
std::optional<std::int64_t> GetOptionalInteger(const json& object, const char* key) {
  const auto value = object.find(key);
  if (value == object.end() || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}
std::string GetText(const json& object, const char* key) {
  const auto value = object.find(key);
  return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}
bool GetFlag(const json& object, const char* key) {
  const auto value = object.find(key);
  return value != object.end() && value->is_boolean() && value->get<bool>();
}
// The objects of a list, each read by read; what is no object is left out.
template <typename Read>
auto GetList(const json& object, const char* key, Read read) {
  // The element type is whatever read returns, found without calling it. A missing list, or a
  // value that is no array, gives an empty vector.
  std::vector<decltype(read(json::object()))> items;
  const auto list = object.find(key);
  if (list == object.end() || !list->is_array()) return items;
  for (const json& item : *list) {
    if (item.is_object()) items.push_back(read(item));
  }
  return items;
}

json GapJson(const QualityGap& gap) {
  return {{"start", Number(gap.start)},
          {"duration", Number(gap.duration)},
          {"cause", GapCauseName(gap.cause)},
          {"text", gap.text}};
}
// value() throws on anything but an object; GetList passes objects only, so a damaged entry is
// skipped before it gets here. An unknown cause reads as a jump of the times, which ExplainGap may
// still replace.
QualityGap GapFrom(const json& gap) {
  return {GetNumber(gap, "start"), GetNumber(gap, "duration"),
          FromName(kGapCauseNames, gap.value("cause", json()), GapCause::kTimesJumped),
          GetText(gap, "text")};
}

json DropJson(const SampleDrop& drop) {
  return {{"reason", DropReasonName(drop.reason)},
          {"samples", drop.samples},
          {"first", Number(drop.first)},
          {"last", Number(drop.last)}};
}
SampleDrop DropFrom(const json& drop) {
  return {FromName(kDropReasonNames, drop.value("reason", json()), DropReason::kAheadOfClock),
          GetInteger(drop, "samples"), GetNumber(drop, "first"), GetNumber(drop, "last")};
}

json ChannelJson(const ChannelQuality& channel) {
  json gaps = json::array();
  for (const QualityGap& gap : channel.gaps) gaps.push_back(GapJson(gap));
  json drops = json::array();
  for (const SampleDrop& drop : channel.drops) drops.push_back(DropJson(drop));
  return {{"file", channel.file},
          {"generator", channel.generator},
          {"label", channel.label},
          {"nominal_rate", Number(channel.nominalRate)},
          {"samples", channel.samples},
          {"valueless", channel.valueless},
          {"run", Number(channel.run)},
          {"effective_rate", Number(channel.effectiveRate)},
          {"gap_count", channel.gapCount},
          {"gap_seconds", Number(channel.gapSeconds)},
          {"longest_gap", Number(channel.longestGap)},
          {"gaps", gaps},
          {"drops", drops},
          {"jitter_median_ms", Number(channel.jitterMedianMs)},
          {"jitter_p99_ms", Number(channel.jitterP99Ms)},
          {"rate_note", channel.rateNote},
          {"unreadable", channel.unreadable},
          {"verdict", VerdictName(channel.verdict)}};
}
// The gap count and seconds are read as figures of their own and not summed from the list, since
// the list ends at kListedGaps and would give too little.
ChannelQuality ChannelFrom(const json& channel) {
  ChannelQuality read;
  read.file = GetText(channel, "file");
  read.generator = GetText(channel, "generator");
  read.label = GetText(channel, "label");
  read.nominalRate = GetNumber(channel, "nominal_rate");
  read.samples = GetInteger(channel, "samples");
  read.valueless = GetInteger(channel, "valueless");
  read.run = GetNumber(channel, "run");
  read.effectiveRate = GetNumber(channel, "effective_rate");
  read.gapCount = GetInteger(channel, "gap_count");
  read.gapSeconds = GetNumber(channel, "gap_seconds");
  read.longestGap = GetNumber(channel, "longest_gap");
  read.gaps = GetList(channel, "gaps", GapFrom);
  read.drops = GetList(channel, "drops", DropFrom);
  read.jitterMedianMs = GetOptionalNumber(channel, "jitter_median_ms");
  read.jitterP99Ms = GetOptionalNumber(channel, "jitter_p99_ms");
  read.rateNote = GetText(channel, "rate_note");
  read.unreadable = GetText(channel, "unreadable");
  read.verdict = FromName(kVerdictNames, channel.value("verdict", json()), QualityVerdict::kWhole);
  return read;
}

json EventsJson(const EventQuality& events) {
  json drops = json::array();
  for (const EventDrop& drop : events.drops)
    drops.push_back({{"why", drop.why}, {"count", drop.count}});
  // An unknown count is written as null, so that it is not taken for a count of 0.
  const auto optional = [](const std::optional<std::int64_t>& value) {
    return value ? json(*value) : json(nullptr);
  };
  return {{"file", events.file},
          {"generator", events.generator},
          {"events", events.events},
          {"unknown_elements", optional(events.unknownElements)},
          {"element_requests", optional(events.elementRequests)},
          {"drops", drops},
          {"unreadable", events.unreadable},
          {"verdict", VerdictName(events.verdict)}};
}
// The two optional counts stay empty when the object lacks them. EventsOf relies on this to tell
// whether the recorder had a figure at all.
EventQuality EventsFrom(const json& events) {
  EventQuality read;
  read.file = GetText(events, "file");
  read.generator = GetText(events, "generator");
  read.events = GetInteger(events, "events");
  read.unknownElements = GetOptionalInteger(events, "unknown_elements");
  read.elementRequests = GetOptionalInteger(events, "element_requests");
  read.drops = GetList(events, "drops", [](const json& drop) {
    return EventDrop{GetText(drop, "why"), GetInteger(drop, "count")};
  });
  read.unreadable = GetText(events, "unreadable");
  read.verdict = FromName(kVerdictNames, events.value("verdict", json()), QualityVerdict::kWhole);
  return read;
}

json OutageJson(const PluginOutage& outage) {
  return {{"plugin", outage.plugin},       {"clsid", outage.clsid},
          {"start", Number(outage.start)}, {"end", Number(outage.end)},
          {"restarted", outage.restarted}, {"cause", outage.cause}};
}
// An end that is null or missing stays empty, which means not known; OutagesOf and ExplainGap may
// fill it later.
PluginOutage OutageFrom(const json& outage) {
  return {GetText(outage, "plugin"),    GetText(outage, "clsid"),
          GetNumber(outage, "start"),   GetOptionalNumber(outage, "end"),
          GetFlag(outage, "restarted"), GetText(outage, "cause")};
}

json ClockJson(const ClockQuality& clock) {
  return {{"plugin", clock.plugin},
          {"clsid", clock.clsid},
          {"address", clock.address},
          {"measurements", clock.measurements},
          {"offset_ms", Number(clock.offsetMs)},
          {"drift_ppm", Number(clock.driftPpm)},
          {"largest_round_trip_ms", Number(clock.largestRoundTripMs)},
          {"largest_mapping_error_ms", Number(clock.largestMappingErrorMs)}};
}
ClockQuality ClockFrom(const json& clock) {
  return {GetText(clock, "plugin"),
          GetText(clock, "clsid"),
          GetText(clock, "address"),
          GetInteger(clock, "measurements"),
          GetNumber(clock, "offset_ms"),
          GetOptionalNumber(clock, "drift_ppm"),
          GetNumber(clock, "largest_round_trip_ms"),
          GetNumber(clock, "largest_mapping_error_ms")};
}

// The totals grow with each gap, the list only up to its limit. With 1000 samples at 100 Hz of
// which every other one lacks its value, this gives 500 gaps and 5 s in total, but 100 entries.
void AddGap(ChannelQuality* channel, double start, double duration, GapCause cause) {
  ++channel->gapCount;
  channel->gapSeconds += duration;
  channel->longestGap = std::max(channel->longestGap, duration);
  if (channel->gaps.size() < kListedGaps) channel->gaps.push_back({start, duration, cause, ""});
}

// The value-less runs of the channel's file as gaps, and the samples they hold; watch, where
// given, sees each piece after them as the index-th channel's.
void ScanSamples(const RecordingContent::Channel& channel, std::size_t index,
                 const SampleWatch& watch, ChannelQuality* quality) {
  // Position of the first sample of the open run, or -1 when none is open. It lives outside the
  // piece callback, so a run that crosses from one piece into the next stays one gap.
  std::int64_t runStart = -1;
  // Closes the open run just before position at. With an offset of 2 s and an interval of 0.01 s,
  // a run from sample 300 to 350 becomes a gap that starts at 5 s and lasts 0.5 s.
  const auto endRun = [&](std::int64_t at) {
    if (runStart < 0) return;
    // Without an interval a run has no place or length in time. Its samples still count as
    // valueless, but it makes no gap.
    if (channel.interval > 0) {
      AddGap(quality, channel.offset + static_cast<double>(runStart) * channel.interval,
             static_cast<double>(at - runStart) * channel.interval, GapCause::kTimesJumped);
    }
    runStart = -1;
  };
  RecordingContent::ForEachSamplePiece(
      channel, [&](std::int64_t first, const std::vector<KCPhysfileSample>& piece) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
          const std::int64_t at = first + static_cast<std::int64_t>(i);
          if (piece[i].HasValue()) {
            endRun(at);
          } else {
            ++quality->valueless;
            if (runStart < 0) runStart = at;
          }
        }
        // Called for each piece, with or without values in it, on the thread that scans this
        // channel.
        if (watch) watch(index, first, piece);
      });
  // A run that reaches the end of the file meets no later value to close it, so the sample count
  // does. When reading throws, this is skipped: the gaps closed so far remain, the open one is not
  // added.
  endRun(channel.count);
}

// Matches by bare file name, the form in which ChannelOf stores it. The pointer goes into
// quality's own vector and holds only as long as that is unchanged.
const ChannelQuality* FindChannel(const RecordingQuality& quality, const std::string& file) {
  for (const ChannelQuality& channel : quality.channels) {
    if (channel.file == file) return &channel;
  }
  return nullptr;
}

// Why the file cannot be read goes to unreadable, so that channels can be read side by side.
ChannelQuality ChannelOf(const RecordingContent::Channel& channel, double length,
                         const RecordingQuality& recorded, std::size_t index,
                         const SampleWatch& watch) {
  ChannelQuality quality;
  quality.file = channel.file.filename().string();
  quality.generator = channel.generator;
  quality.label = channel.label;
  quality.nominalRate = channel.rate;
  quality.samples = channel.count;
  // Only what the file cannot show is taken over. Samples, gaps and rates come from the file
  // itself, so they are right also where the recorder's figures are out of date.
  if (const ChannelQuality* live = FindChannel(recorded, quality.file)) {
    quality.drops = live->drops;
    quality.jitterMedianMs = live->jitterMedianMs;
    quality.jitterP99Ms = live->jitterP99Ms;
  }
  try {
    ScanSamples(channel, index, watch, &quality);
  } catch (const RecordingError& error) {
    quality.unreadable = error.what();
  }
  // Must follow the scan, since the effective rate needs the value-less samples and the gap
  // seconds. It also runs for an unreadable file, on what was counted before the failure.
  FinishChannel(&quality, channel.offset, length, true);
  return quality;
}

// Matches by generator rather than by file, because the recorder's figures may stand for a
// generator that has no file.
const EventQuality* FindEvents(const RecordingQuality& quality, const std::string& generator) {
  for (const EventQuality& events : quality.events) {
    if (events.generator == generator) return &events;
  }
  return nullptr;
}

// Whether the event names an element that the names of its file lack.
bool NamesUnknown(const ZRSEvent::Event& event, const ElementNames& names) {
  const auto lacks = [](const std::map<std::int32_t, std::string>& map, std::int32_t id) {
    return map.find(id) == map.end();
  };
  if (lacks(names.first, event.firstElement)) return true;
  // -1 stands for no third element and is not looked up; otherwise each event without one would
  // count as unknown.
  if (event.details.thirdElement != -1 && lacks(names.third, event.details.thirdElement)) {
    return true;
  }
  return std::any_of(event.details.itemElements.begin(), event.details.itemElements.end(),
                     [&](std::int32_t id) { return lacks(names.items, id); });
}

// Counts the events by reading the whole file; an event with several unknown elements counts once.
// If reading fails midway, the events up to there stay counted and the reason goes both to
// failures and to the line.
EventQuality EventsOf(const RecordingContent::EventFile& file, const RecordingQuality& recorded,
                      ReadFailures* failures) {
  EventQuality quality;
  quality.file = file.file.filename().string();
  quality.generator = file.generator;
  std::int64_t unknown = 0;
  try {
    RecordingContent::EventCursor cursor(file);
    while (const ZRSEvent::Event* event = cursor.Next()) {
      ++quality.events;
      if (NamesUnknown(*event, file.names)) ++unknown;
    }
  } catch (const RecordingError& error) {
    failures->Add(error.what());
    quality.unreadable = error.what();
  }
  quality.unknownElements = unknown;
  if (const EventQuality* live = FindEvents(recorded, quality.generator)) {
    // The recorder's own count, where it has one, takes the place of the one made from the file's
    // names.
    if (live->unknownElements) quality.unknownElements = live->unknownElements;
    quality.elementRequests = live->elementRequests;
    quality.drops = live->drops;
  }
  return quality;
}

// Rebuilds the outages from the report, with times turned into seconds: a start at 1,000,000 us
// and an outage at 3,500,000 us give 2.5 s. Without either time the outage stays at 0. Whether the
// plug-in came back is told by the ending of the cause text alone, so that wording must stay the
// same where it is written.
std::vector<PluginOutage> OutagesOf(const RecordingReport& report, double length,
                                    const RecordingQuality& recorded) {
  std::vector<PluginOutage> outages;
  for (const RecordingReport::Outage& outage : report.outages) {
    PluginOutage read{
        outage.plugin, outage.clsid, 0, std::nullopt, outage.cause.ends_with("; restarted"),
        outage.cause};
    if (outage.timeUs && report.startUs) {
      read.start = static_cast<double>(*outage.timeUs - *report.startUs) / kMicrosecondsPerSecond;
    }
    for (const PluginOutage& live : recorded.outages) {
      // The start was computed and stored as a floating-point number, so the two are compared to
      // within a millisecond and not for equality.
      if (live.plugin == read.plugin && std::abs(live.start - read.start) < 1e-3)
        read.end = live.end;
    }
    // A plug-in that never came back was out until the end. A restarted one without a known end is
    // left open, for ExplainGap to close with the end of a gap.
    if (!read.restarted && !read.end) read.end = length;
    outages.push_back(std::move(read));
  }
  return outages;
}

// The first outage of the plug-in that begins within the stretch, widened by the slack: for a gap
// from 10 to 12 s, one that begins between 9.5 and 12.5 s. The result can be changed, as
// ExplainGap may set its end.
PluginOutage* OutageWithin(RecordingQuality* quality, const std::string& plugin, double from,
                           double to) {
  for (PluginOutage& outage : quality->outages) {
    if (outage.plugin == plugin && outage.start >= from - kCauseSlack &&
        outage.start <= to + kCauseSlack) {
      return &outage;
    }
  }
  return nullptr;
}

// Here the drop's whole range counts, not just its beginning: it matches when it overlaps the
// widened stretch.
const SampleDrop* DropWithin(const ChannelQuality& channel, double from, double to) {
  for (const SampleDrop& drop : channel.drops) {
    if (drop.last >= from - kCauseSlack && drop.first <= to + kCauseSlack) return &drop;
  }
  return nullptr;
}

// Tries an outage first, then a drop, and falls back to a plain text. An outage goes first because
// it says more about the plug-in than a drop does. Causes already settled are left alone, so
// explaining twice does no harm.
void ExplainGap(RecordingQuality* quality, const ChannelQuality& channel, QualityGap* gap) {
  if (gap->cause != GapCause::kTimesJumped && gap->cause != GapCause::kStopped) return;
  const double end = gap->start + gap->duration;
  if (PluginOutage* outage = OutageWithin(quality, channel.generator, gap->start, end)) {
    gap->cause = outage->restarted ? GapCause::kRestart : GapCause::kOutage;
    gap->text = "outage: " + outage->cause;
    // The first gap matched to a restarted outage without an end supplies it; later gaps, also of
    // the plug-in's other channels, leave it as it is.
    if (outage->restarted && !outage->end) outage->end = end;
  } else if (const SampleDrop* drop = DropWithin(channel, gap->start, end)) {
    gap->cause = GapCause::kDropped;
    gap->text = std::string("samples dropped: ") + DropReasonName(drop->reason);
  } else if (gap->cause == GapCause::kTimesJumped) {
    gap->text = "the plug-in's times jumped";
  } else {
    gap->text = "no samples after " + FixedText(gap->start, 3) + " s";
  }
}

// Compares the samples with a value to what the nominal rate would give outside the gaps. At 100
// Hz over 60 s without gaps 6000 are expected and 30 may be off; 5960 are 40 short, so the note
// says 0.7 % below and 0.4 s early. Empty when the rate is close enough or cannot be judged.
std::string RateNote(const ChannelQuality& channel) {
  const double delivering = channel.run - channel.gapSeconds;
  // Written as a negated comparison so that a rate of NaN is turned away too; the later divisions
  // need a rate and an expected count above zero.
  if (!(channel.nominalRate > 0) || !std::isfinite(channel.nominalRate) || delivering <= 0) {
    return "";
  }
  const double expected = channel.nominalRate * delivering;
  const double delivered = static_cast<double>(channel.samples - channel.valueless);
  const double off = delivered - expected;
  if (std::abs(off) <= std::max(kRateSlackSamples, expected * kRateTolerance)) return "";
  return "rate " + FixedText(std::abs(off) / expected * 100, 1) + " % " +
         (off < 0 ? "below" : "above") + " its nominal " + ExactNumber(channel.nominalRate) +
         " Hz: its time line ends " + FixedText(std::abs(off) / channel.nominalRate, 3) + " s " +
         (off < 0 ? "early" : "late");
}

// Drops, a read failure, or a listed gap from an outage without restart or from an early stop mean
// lost data. Gaps from jumps or restarts, or a rate note alone, are the milder verdict. Needs the
// causes and the rate note already set.
QualityVerdict ChannelVerdict(const ChannelQuality& channel) {
  const bool endsEarly =
      std::any_of(channel.gaps.begin(), channel.gaps.end(), [](const QualityGap& gap) {
        return gap.cause == GapCause::kOutage || gap.cause == GapCause::kStopped;
      });
  if (!channel.unreadable.empty() || !channel.drops.empty() || endsEarly) {
    return QualityVerdict::kLost;
  }
  if (channel.gapCount > 0 || !channel.rateNote.empty()) return QualityVerdict::kGaps;
  return QualityVerdict::kWhole;
}

// A plug-in's outage counts against its events even when the file reads well: lost if it never
// restarted, gaps if it did. One outage without restart outweighs the others.
QualityVerdict EventsVerdict(const EventQuality& events, const RecordingQuality& quality) {
  if (!events.unreadable.empty() || !events.drops.empty()) return QualityVerdict::kLost;
  QualityVerdict verdict = QualityVerdict::kWhole;
  for (const PluginOutage& outage : quality.outages) {
    if (outage.plugin != events.generator) continue;
    if (!outage.restarted) return QualityVerdict::kLost;
    verdict = QualityVerdict::kGaps;
  }
  return verdict;
}

}  // namespace

// Taking the maximum relies on QualityVerdict being ordered from best to worst. Outages and clocks
// count only through the verdicts of the channels and events.
QualityVerdict OverallVerdict(const RecordingQuality& quality) {
  QualityVerdict worst = QualityVerdict::kWhole;
  for (const ChannelQuality& channel : quality.channels) worst = std::max(worst, channel.verdict);
  for (const EventQuality& events : quality.events) worst = std::max(worst, events.verdict);
  return worst;
}

const char* VerdictName(QualityVerdict verdict) {
  return kVerdictNames[static_cast<std::size_t>(verdict)];
}
const char* GapCauseName(GapCause cause) { return kGapCauseNames[static_cast<std::size_t>(cause)]; }
const char* DropReasonName(DropReason reason) {
  return kDropReasonNames[static_cast<std::size_t>(reason)];
}

RecordingQuality ComputeQuality(RecordingContent& recording, ReadFailures* failures,
                                const SampleWatch& watch) {
  const RecordingReport& report = recording.Report();
  // An empty quality stands in when the report has none, so the lookups below simply find nothing.
  const RecordingQuality recorded = report.quality.value_or(RecordingQuality{});
  RecordingQuality quality;
  // The report's times are used only when both are there and in order; otherwise the length comes
  // from the recording's content.
  quality.length =
      report.startUs && report.stopUs && *report.stopUs >= *report.startUs
          ? static_cast<double>(*report.stopUs - *report.startUs) / kMicrosecondsPerSecond
          : recording.Length();
  quality.outages = OutagesOf(report, quality.length, recorded);
  for (const PluginClocks& clocks : report.clocks) {
    if (!clocks.measurements.empty()) quality.clocks.push_back(ClockQualityOf(clocks));
  }
  // Each channel is read by a reader of its own; the failures are told in the channels' order.
  const std::vector<RecordingContent::Channel>& channels = recording.Channels();
  // Sized before the threads start: each writes only its own element, so the vector must not grow
  // or move meanwhile. The failures are collected after the join for the same reason, as the
  // threads do not share them.
  quality.channels.resize(channels.size());
  SideBySide(channels.size(), [&](std::size_t i) {
    quality.channels[i] = ChannelOf(channels[i], quality.length, recorded, i, watch);
  });
  for (const ChannelQuality& channel : quality.channels) {
    if (!channel.unreadable.empty()) failures->Add(channel.unreadable);
  }
  for (const RecordingContent::EventFile& file : recording.EventFiles()) {
    quality.events.push_back(EventsOf(file, recorded, failures));
  }
  // A generator that left no event-data file (yet) still has the recorder's figures.
  for (const EventQuality& live : recorded.events) {
    if (FindEvents(quality, live.generator) == nullptr) quality.events.push_back(live);
  }
  // Last, when channels, events and outages are all in place; it also judges anew the event lines
  // taken over from the recorder.
  ExplainQuality(&quality);
  return quality;
}

RecordingQuality ComputeQuality(const std::filesystem::path& folder, ReadFailures* failures) {
  RecordingContent recording(folder, failures);
  return ComputeQuality(recording, failures);
}

// Call it once for an ended channel, after its gaps are in: a second call with ended set would add
// the same last gap again.
void FinishChannel(ChannelQuality* channel, double offset, double length, bool ended) {
  channel->run = std::max(0.0, length - offset);
  // A rate of zero, infinity or NaN gives no interval, so the end of the samples cannot be placed
  // and no last gap is made.
  const bool placed = std::isfinite(channel->nominalRate) && channel->nominalRate > 0;
  if (ended && placed) {
    const double interval = 1 / channel->nominalRate;
    const double end = offset + static_cast<double>(channel->samples) * interval;
    // At 100 Hz the limit is 0.52 s. With 5000 samples from offset 0 and a length of 60 s, the
    // samples end at 50 s and a gap of 10 s is added.
    if (length - end > kTailSlack + 2 * interval) {
      AddGap(channel, end, length - end, GapCause::kStopped);
    }
  }
  // Taken after the last gap was added, so that a channel that stopped early keeps the rate it had
  // while it ran: 5000 samples over 50 s are 100 Hz, not 83 over the whole minute.
  const double delivering = channel->run - channel->gapSeconds;
  channel->effectiveRate =
      delivering > 0 ? static_cast<double>(channel->samples - channel->valueless) / delivering : 0;
}

// Within a channel the order matters: the verdict reads the causes and the rate note set just
// before it. ExplainGap changes the gap and the outages only, so the loops over channels and gaps
// stay valid.
void ExplainQuality(RecordingQuality* quality) {
  for (ChannelQuality& channel : quality->channels) {
    for (QualityGap& gap : channel.gaps) ExplainGap(quality, channel, &gap);
    channel.rateNote = RateNote(channel);
    channel.verdict = ChannelVerdict(channel);
  }
  for (EventQuality& events : quality->events) events.verdict = EventsVerdict(events, *quality);
}

// The overall verdict is worked out here for whoever reads the JSON; QualityFromJson does not take
// it back, since OverallVerdict gives it from the lines.
json QualityToJson(const RecordingQuality& quality) {
  json channels = json::array();
  for (const ChannelQuality& channel : quality.channels) channels.push_back(ChannelJson(channel));
  json events = json::array();
  for (const EventQuality& generator : quality.events) events.push_back(EventsJson(generator));
  json outages = json::array();
  for (const PluginOutage& outage : quality.outages) outages.push_back(OutageJson(outage));
  json clocks = json::array();
  for (const ClockQuality& clock : quality.clocks) clocks.push_back(ClockJson(clock));
  return {{"verdict", VerdictName(OverallVerdict(quality))},
          {"length", Number(quality.length)},
          {"channels", channels},
          {"event_generators", events},
          {"outages", outages},
          {"clocks", clocks}};
}

// The lines keep the verdicts and causes they were stored with; nothing is explained anew.
// Anything but an object, such as null, gives an empty quality.
RecordingQuality QualityFromJson(const json& quality) {
  if (!quality.is_object()) return {};
  RecordingQuality read;
  read.length = GetNumber(quality, "length");
  read.channels = GetList(quality, "channels", ChannelFrom);
  read.events = GetList(quality, "event_generators", EventsFrom);
  read.outages = GetList(quality, "outages", OutageFrom);
  read.clocks = GetList(quality, "clocks", ClockFrom);
  return read;
}

}  // namespace lumplg
