// The figures of a recording's quality, as plain values: per data channel what its file holds
// and lacks, each stretch without values with what made it; per event generator what it
// delivered and what was lost; per plug-in its outages; per plug-in on another machine how its
// clock agreed with the recorder's. recording_quality.h works them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumplg {

// whole: nothing missing; gaps: stretches without values, the rest is there; lost: what a
// plug-in delivered was dropped, or a line ends before the recording does, or it cannot be read.
enum class QualityVerdict { kWhole, kGaps, kLost };

// What made a stretch without values.
enum class GapCause {
  kTimesJumped,  // the plug-in's times skipped ahead
  kOutage,       // its surrogate was lost and not restarted
  kRestart,      // its surrogate was lost; the stretch ends where it was restarted
  kDropped,      // the samples that would have filled it were dropped (SampleDrop says why)
  kStopped,      // it delivered nothing more although its plug-in ran on
};

// Why the recorder dropped samples that a plug-in delivered.
enum class DropReason {
  kAheadOfClock,  // stamped later than the recording has run, beyond the slack
  kOversizedGap,  // behind a gap longer than the recorder fills
  kBeyondRate,    // more samples than the channel's rate places in the time run
};

struct QualityGap {
  double start = 0;     // seconds from the recording's start
  double duration = 0;  // seconds
  GapCause cause = GapCause::kTimesJumped;
  std::string text;  // e.g. "outage: killed by signal 11 (SIGSEGV) in GetData"
};

struct SampleDrop {
  DropReason reason = DropReason::kAheadOfClock;
  std::int64_t samples = 0;
  // Seconds from the recording's start on the channel's time line, where the first and the
  // last of them would have gone after what the file held then.
  double first = 0;
  double last = 0;
};

struct ChannelQuality {
  std::string file;  // its name in the folder
  std::string generator;
  std::string label;
  double nominalRate = 0;    // as the plug-in gave it
  std::int64_t samples = 0;  // stored, value-less ones included
  std::int64_t valueless = 0;
  double run = 0;  // seconds from its first sample to the recording's stop
  // Samples with a value per second of that run outside its gaps; a plug-in whose clock or
  // rate is off by more than the slack of a fetch shows it here.
  double effectiveRate = 0;
  std::int64_t gapCount = 0;
  double gapSeconds = 0;  // all gaps together
  double longestGap = 0;
  std::vector<QualityGap> gaps;  // in time order; may list fewer than gapCount
  std::vector<SampleDrop> drops;
  std::optional<double> jitterMedianMs;  // how late fetches brought their newest sample
  std::optional<double> jitterP99Ms;
  std::string rateNote;    // how far its rate is off, when beyond the slack; empty when not
  std::string unreadable;  // why the file could not be read whole; empty when it could
  QualityVerdict verdict = QualityVerdict::kWhole;
};

struct EventDrop {
  std::string why;  // says what count counts: events, or replies refused whole
  std::int64_t count = 0;
};

struct EventQuality {
  std::string file;  // its name in the folder; empty when it left none
  std::string generator;
  std::int64_t events = 0;
  std::optional<std::int64_t> unknownElements;  // events naming elements the scheme lacked
  std::optional<std::int64_t> elementRequests;
  std::vector<EventDrop> drops;
  std::string unreadable;
  QualityVerdict verdict = QualityVerdict::kWhole;
};

struct PluginOutage {
  std::string plugin;
  std::string clsid;
  double start = 0;           // seconds from the recording's start; negative: before it
  std::optional<double> end;  // where it was restarted, or the recording's stop
  bool restarted = false;
  std::string cause;
};

// A plug-in on another machine, from the measurements of that machine's clock.
struct ClockQuality {
  std::string plugin;
  std::string clsid;
  std::string address;  // HOST:PORT
  std::int64_t measurements = 0;
  double offsetMs = 0;  // the last measured: its machine's clock minus the recorder's
  // How fast the offset changed, by least squares; none without two measurements apart.
  std::optional<double> driftPpm;
  double largestRoundTripMs = 0;
  // The largest difference between a measured offset and the one its times were mapped with
  // until then (FollowsAMapping): how far off they could have been.
  double largestMappingErrorMs = 0;
};

struct RecordingQuality {
  double length = 0;  // seconds from the start to the stop, or to the end of the last file
  std::vector<ChannelQuality> channels;
  std::vector<EventQuality> events;
  std::vector<PluginOutage> outages;
  std::vector<ClockQuality> clocks;
};

}  // namespace lumplg
