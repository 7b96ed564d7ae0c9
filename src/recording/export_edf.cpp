// EDF+ and BDF+ through EDFlib. The file starts at the recording's start, or at the first
// sample of a channel that began before it. EDFlib writes continuous files (EDF+C) only, so a
// sample without a value, and the padding of a channel outside its own time span, are written as
// the digital minimum: the physical range reaches one step below the channel's lowest value, so
// that no value of the channel ever becomes that number, and each value-less stretch, padding
// included, is also an annotation "no value: <label>"; where the recording's quality names the
// gap's cause, "no value: <label> (<cause>)", the cause shortened to fit the 40 bytes that
// EDFlib writes of a text. What EDFlib cannot hold is refused
// before it is called, as it checks its sizes in int and writes through a null buffer when
// one wraps.
#include <edflib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "recording/edf_writer.h"
#include "recording/event_table.h"
#include "recording/export_formats.h"
#include "recording/export_quality.h"
#include "recording/side_by_side.h"
#include "recording/staged_files.h"

namespace lumplg {

namespace fs = std::filesystem;

namespace {

using edf::Annotation;
using edf::Ascii;
using edf::Format;
using edf::kAnnotationBytes;
using edf::kMaxDurationUs;
using edf::kMicroDurationsBelowUs;
using edf::Signal;
using edf::Stretch;

// Widths of the header fields that the export fills.
constexpr std::size_t kLabelWidth = 16;
constexpr std::size_t kNumberWidth = 8;
constexpr int kMaxAnnotationSignals = 64;
constexpr std::int64_t kUsualDurationUs = 1'000'000;
constexpr double kRecordBytes = 1 << 20;
// EDFlib's largest data record, annotation signals included, and the bytes of one of those.
constexpr double kMaxRecordBytes = 10 * 1024 * 1024;
constexpr double kAnnotationSignalBytes = 114;
// The header counts data records in eight digits.
constexpr double kMaxRecords = 99'999'999;
// A sample count per record is "whole" within this relative distance, so that a rate such as
// 1000/3 Hz, which a double cannot hold exactly, still finds its duration.
constexpr double kWholeTolerance = 1e-9;

Format FormatOf(bool bdf) {
  if (bdf) return {EDFLIB_FILETYPE_BDFPLUS, -8388608, 8388607, 3};
  return {EDFLIB_FILETYPE_EDFPLUS, -32768, 32767, 2};
}

// A count as all its digits.
std::string Whole(double count) {
  char text[400];
  return std::string(text,
                     std::to_chars(text, text + sizeof text, count, std::chars_format::fixed).ptr);
}

bool IsAllowedDurationUs(std::int64_t us) {
  if (us >= 1 && us < kMicroDurationsBelowUs) return true;
  return us >= 1000 && us <= kMaxDurationUs && us % 10 == 0;
}

bool FitsDuration(double rate, std::int64_t us) {
  const double samples = rate * static_cast<double>(us) / 1e6;
  const double whole = std::round(samples);
  return whole >= 1 && whole <= INT_MAX && std::abs(samples - whole) <= kWholeTolerance * whole;
}

std::optional<std::int64_t> SmallestWholeDurationUs(const std::vector<double>& rates) {
  for (std::int64_t us = 1; us <= kMaxDurationUs; us += us < kMicroDurationsBelowUs ? 1 : 10) {
    if (!IsAllowedDurationUs(us)) continue;
    if (std::all_of(rates.begin(), rates.end(), [us](double r) { return FitsDuration(r, us); })) {
      return us;
    }
  }
  return std::nullopt;
}

double SampleBytes(const std::vector<double>& rates, std::int64_t us, const Format& format) {
  double bytes = 0;
  for (double rate : rates) {
    bytes += std::round(rate * static_cast<double>(us) / 1e6) * format.sampleBytes;
  }
  return bytes;
}

// The smallest whole duration lengthened to the longest multiple of it within a second and
// a megabyte of samples, as a record of a few samples would spend more on its annotation
// signal than on the samples.
std::int64_t RecordDurationUs(std::int64_t smallest, const std::vector<double>& rates,
                              const Format& format) {
  const double bytes = SampleBytes(rates, smallest, format);
  const auto most = static_cast<std::int64_t>(std::min<double>(
      static_cast<double>(kUsualDurationUs / smallest), kRecordBytes / std::max(bytes, 1.0)));
  for (std::int64_t k = most; k > 1; --k) {
    if (IsAllowedDurationUs(k * smallest)) return k * smallest;
  }
  return smallest;
}

// The channels that have a rate, taken from the slowest up, each kept when it shares a record
// duration with those kept before it and the record stays within what EDFlib writes, so that
// one absurdly fast channel cannot push out the others; the rest are told to failures. The
// kept ones are in the recording's order.
std::vector<const RecordingContent::Channel*> ChannelsWithDuration(
    const RecordingContent& recording, const Format& format, std::int64_t* durationUs,
    ReadFailures* failures) {
  std::vector<const RecordingContent::Channel*> candidates;
  for (const RecordingContent::Channel& channel : recording.Channels()) {
    if (channel.interval > 0) {
      candidates.push_back(&channel);
    } else {
      failures->Add(channel.file.string() + ": no usable sample rate; left out of the export");
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto* a, const auto* b) { return a->rate < b->rate; });
  std::vector<const RecordingContent::Channel*> kept;
  std::vector<double> rates;
  std::int64_t smallest = kUsualDurationUs;
  for (const RecordingContent::Channel* channel : candidates) {
    const std::string name = channel->file.string();
    if (kept.size() == EDFLIB_MAXSIGNALS) {
      failures->Add(name + ": more than " + std::to_string(EDFLIB_MAXSIGNALS) +
                    " channels; left out of the export");
      continue;
    }
    const std::string rate = "its rate of " + ExactNumber(channel->rate) + " Hz";
    rates.push_back(channel->rate);
    const std::optional<std::int64_t> found = SmallestWholeDurationUs(rates);
    if (!found) {
      rates.pop_back();
      failures->Add(name + ": " + rate +
                    " fits no data-record duration of up to 60 s with the other channels; "
                    "left out of the export");
      continue;
    }
    const double bytes =
        SampleBytes(rates, *found, format) + kMaxAnnotationSignals * kAnnotationSignalBytes;
    if (bytes > kMaxRecordBytes) {
      rates.pop_back();
      failures->Add(name + ": " + rate + " needs, with the slower channels, data records of " +
                    ExactNumber(static_cast<double>(*found) / 1e6) + " s and " + Whole(bytes) +
                    " bytes, beyond the " + Whole(kMaxRecordBytes) +
                    " bytes that EDFlib writes; left out of the export");
      continue;
    }
    smallest = *found;
    kept.push_back(channel);
  }
  // The channels lie in one vector, so their addresses are in the recording's order.
  std::sort(kept.begin(), kept.end(), std::less<>());
  *durationUs = RecordDurationUs(smallest, rates, format);
  return kept;
}

// x as the longest decimal text of at most eight characters that is not above it (up: not
// below it), so that the header holds exactly the number that the samples are scaled with.
std::optional<std::string> HeaderNumber(double x, bool up) {
  if (!std::isfinite(x) || std::abs(x) >= 1e8) return std::nullopt;
  for (int decimals = 7; decimals >= 0; --decimals) {
    const double scale = std::pow(10.0, decimals);
    const double scaled = up ? std::ceil(x * scale) : std::floor(x * scale);
    const auto whole = static_cast<std::int64_t>(scaled);
    const std::int64_t magnitude = whole < 0 ? -whole : whole;
    std::string digits = std::to_string(magnitude);
    if (digits.size() <= static_cast<std::size_t>(decimals)) {
      digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
    }
    std::string text = digits.substr(0, digits.size() - static_cast<std::size_t>(decimals));
    std::string fraction = digits.substr(text.size());
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    if (whole < 0) text.insert(0, "-");
    if (text.size() <= kNumberWidth) return text;
  }
  return std::nullopt;
}

std::string Label(const RecordingContent::Channel& channel) {
  const std::string label = Ascii(channel.label, kLabelWidth);
  return label.empty() ? Ascii(channel.generator, kLabelWidth) : label;
}

// A label that two channels would share names the generator too, and one that still repeats
// ends in a number.
void GiveLabels(std::vector<Signal>* signals) {
  std::map<std::string, int> uses;
  for (const Signal& signal : *signals) ++uses[Label(*signal.channel)];
  std::map<std::string, int> taken;
  for (Signal& signal : *signals) {
    const RecordingContent::Channel& channel = *signal.channel;
    std::string label = Label(channel);
    if (uses[label] > 1) label = Ascii(channel.label + " " + channel.generator, kLabelWidth);
    for (int n = 2; taken.count(label) != 0; ++n) {
      const std::string suffix = '-' + std::to_string(n);
      label = Label(channel).substr(0, kLabelWidth - suffix.size()) + suffix;
    }
    ++taken[label];
    signal.label = label;
  }
}

// A sample's value; NaN for one without, as the marker of a missing value is a NaN too.
double ValueOrNaN(const KCPhysfileSample& sample) {
  return std::bit_cast<double>(sample.GetBits());
}

// What the reading of a channel has seen so far: its lowest and its highest value, and where
// the value-less stretch that it is in began (-1: none).
struct Scan {
  double low = INFINITY;
  double high = -INFINITY;
  std::int64_t stretchStart = -1;
};

void EndStretch(std::int64_t end, Scan* scan, Signal* signal) {
  if (scan->stretchStart < 0) return;
  signal->valueless.push_back({scan->stretchStart, end});
  scan->stretchStart = -1;
}

// A piece of the channel's samples, first the position of its first one, into the channel's
// range and its value-less stretches (by its own sample indices).
void ScanPiece(std::int64_t first, const std::vector<KCPhysfileSample>& piece, Scan* scan,
               Signal* signal) {
  // A copy of the scan, which the loop keeps in registers.
  Scan seen = *scan;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const double value = ValueOrNaN(piece[i]);
    if (!std::isfinite(value)) {
      if (seen.stretchStart < 0) seen.stretchStart = first + static_cast<std::int64_t>(i);
      continue;
    }
    if (seen.stretchStart >= 0) EndStretch(first + static_cast<std::int64_t>(i), &seen, signal);
    seen.low = std::min(seen.low, value);
    seen.high = std::max(seen.high, value);
  }
  *scan = seen;
}

// The physical range of a channel whose every sample the scan has seen.
void SetRange(const Format& format, Scan scan, Signal* signal) {
  const RecordingContent::Channel& channel = *signal->channel;
  EndStretch(channel.count, &scan, signal);
  double low = scan.low;
  double high = scan.high;
  if (low > high) low = high = 0;
  const std::string values = "its values from " + ExactNumber(low) + " to " + ExactNumber(high);
  if (low == high) {
    const double margin = low != 0 ? std::abs(low) * 0.01 : 1.0;
    low -= margin;
    high += margin;
  }
  // One step below the lowest value is left to the samples without one.
  low -= (high - low) / (static_cast<double>(format.digitalMax) - format.digitalMin - 1);
  const std::optional<std::string> min = HeaderNumber(low, false);
  const std::optional<std::string> max = HeaderNumber(high, true);
  if (!min || !max) {
    throw RecordingError(channel.file.string() + ": " + values +
                         " lie beyond the eight characters of a physical range in the header; "
                         "left out of the export");
  }
  signal->physicalMin = *min;
  signal->physicalMax = *max;
  signal->low = std::stod(*min);
  signal->high = std::stod(*max);
}

// The signals whose channels could be read and scaled, with their ranges and value-less
// stretches, the others told to failures in the channels' order; and the recording's quality,
// whose reading of the channels is the scan.
RecordingQuality ScanSignals(RecordingContent& recording, const Format& format,
                             std::vector<Signal>* signals, ReadFailures* failures) {
  const RecordingContent::Channel* channels = recording.Channels().data();
  std::vector<Signal*> signalOf(recording.Channels().size(), nullptr);
  for (Signal& signal : *signals) signalOf[signal.channel - channels] = &signal;
  std::vector<Scan> scans(signalOf.size());
  RecordingQuality quality = QualityForExport(
      recording,
      [&](std::size_t c, std::int64_t first, const std::vector<KCPhysfileSample>& piece) {
        if (signalOf[c] != nullptr) ScanPiece(first, piece, &scans[c], signalOf[c]);
      });
  std::vector<Signal> scanned;
  for (Signal& signal : *signals) {
    const auto c = static_cast<std::size_t>(signal.channel - channels);
    failures->Try([&] {
      const std::string& unreadable = quality.channels[c].unreadable;
      if (!unreadable.empty()) throw RecordingError(unreadable);
      SetRange(format, scans[c], &signal);
      scanned.push_back(std::move(signal));
    });
  }
  *signals = std::move(scanned);
  return quality;
}

// The recording's start, or the first sample of a channel that began before it (one that a
// plug-in first reports late may), so that every sample of every channel is in the file.
std::int64_t FileStartUs(const RecordingContent& recording, const std::vector<Signal>& signals) {
  std::int64_t start = recording.StartUs();
  for (const Signal& signal : signals) start = std::min(start, signal.channel->startUs);
  return start;
}

// The channel's first sample on the file's sample grid, its value-less stretches with it.
void PlaceInFile(std::int64_t fileStartUs, Signal* signal) {
  const RecordingContent::Channel& channel = *signal->channel;
  const double seconds =
      (static_cast<double>(channel.startUs) - static_cast<double>(fileStartUs)) / 1e6;
  signal->first = std::llround(seconds / channel.interval);
  for (Stretch& stretch : signal->valueless) {
    stretch.from += signal->first;
    stretch.to += signal->first;
  }
}

// The padding before the channel's first and after its last sample, up to the file's end,
// joins the stretches without a value, so that it is marked as they are.
void AddPadding(long long records, Signal* signal) {
  std::vector<Stretch>& stretches = signal->valueless;
  const std::int64_t last = signal->first + signal->channel->count;
  const std::int64_t end = records * signal->perRecord;
  if (signal->first > 0) {
    if (!stretches.empty() && stretches.front().from == signal->first) {
      stretches.front().from = 0;
    } else {
      stretches.insert(stretches.begin(), {0, signal->first});
    }
  }
  if (last < end) {
    if (!stretches.empty() && stretches.back().to == last) {
      stretches.back().to = end;
    } else {
      stretches.push_back({last, end});
    }
  }
}

// "no value: <label> (<cause>)" within what EDFlib writes of a text: the gap's text, else its
// first clause ("outage: killed by signal 11"), else that without the kind of gap ("killed by
// signal 11"), else the name of its cause.
std::string NoValueText(const std::string& label, const QualityGap& gap) {
  const std::string plain = "no value: " + label;
  const std::string clause = gap.text.substr(0, std::min(gap.text.find(" ("), gap.text.find(';')));
  const std::size_t kind = clause.find(": ");
  const std::string detail = kind == std::string::npos ? clause : clause.substr(kind + 2);
  for (const std::string& cause :
       {gap.text, clause, detail, std::string(GapCauseName(gap.cause))}) {
    const std::string text = plain + " (" + cause + ")";
    if (!cause.empty() && text.size() <= kAnnotationBytes) return text;
  }
  return plain;
}

// The channel's gaps with a known cause, in the file's samples, each with its text.
std::vector<std::pair<Stretch, std::string>> CausedStretches(const Signal& signal,
                                                             const ChannelQuality* quality) {
  std::vector<std::pair<Stretch, std::string>> caused;
  if (quality == nullptr) return caused;
  const RecordingContent::Channel& channel = *signal.channel;
  const auto sample = [&](double seconds) {
    return signal.first + std::llround((seconds - channel.offset) / channel.interval);
  };
  for (const QualityGap& gap : quality->gaps) {
    if (gap.text.empty()) continue;
    caused.push_back(
        {{sample(gap.start), sample(gap.start + gap.duration)}, NoValueText(signal.label, gap)});
  }
  std::sort(caused.begin(), caused.end(),
            [](const auto& a, const auto& b) { return a.first.from < b.first.from; });
  return caused;
}

// The value-less stretches at the times of their samples in the file; where a gap of the
// channel's quality lies, with its cause, so that padding beyond it keeps its own.
std::vector<Annotation> StretchAnnotations(const Signal& signal, const ChannelQuality* quality) {
  std::vector<Annotation> annotations;
  const double interval = signal.channel->interval;
  const auto annotate = [&](std::int64_t from, std::int64_t to, const std::string& text) {
    annotations.push_back(
        {static_cast<double>(from) * interval, static_cast<double>(to - from) * interval, text});
  };
  const std::string plain = "no value: " + signal.label;
  const auto caused = CausedStretches(signal, quality);
  for (const Stretch& stretch : signal.valueless) {
    std::int64_t at = stretch.from;
    for (const auto& [gap, text] : caused) {
      const std::int64_t from = std::max(gap.from, at);
      const std::int64_t to = std::min(gap.to, stretch.to);
      if (from >= to) continue;
      if (at < from) annotate(at, from, plain);
      annotate(from, to, text);
      at = to;
    }
    if (at < stretch.to) annotate(at, stretch.to, plain);
  }
  return annotations;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string Describe(const TimedEvent& event, const std::string& suffix) {
  std::vector<std::string> values;
  for (const auto& [name, value] : event.values) {
    std::ostringstream text;
    text << name << "=" << value;
    values.push_back(text.str());
  }
  return Joined({event.first + suffix, event.third, Joined(event.items, ", "), Joined(values, ", "),
                 event.comment},
                "; ");
}

// Every event as an annotation, lead seconds after the file's start later than on the
// recording's axis; a state's start and its end as one with the state's duration.
std::vector<Annotation> EventAnnotations(const RecordingContent& recording, double lead,
                                         ReadFailures* failures) {
  std::vector<Annotation> annotations;
  ForEachEventByTime(recording, failures, [&](const TimedEvent& event) {
    if (event.closesState) return;
    const double onset = lead + event.seconds;
    const bool start = event.state == ZRS::eEventStateStart;
    if (start && event.duration) {
      annotations.push_back({onset, *event.duration, Describe(event, "")});
    } else if (start) {
      annotations.push_back({onset, -1, Describe(event, " (start)")});
    } else {
      const bool end = event.state == ZRS::eEventStateEnd;
      annotations.push_back({onset, -1, Describe(event, end ? " (end)" : "")});
    }
  });
  return annotations;
}

// std::round (half away from zero), inline, for the values the scaling gives.
double Round(double x) {
  if (!(std::abs(x) < 0x1p52)) return std::round(x);
  const double whole = static_cast<double>(static_cast<std::int64_t>(x));  // toward zero
  const double rest = x - whole;                                           // exact
  if (rest >= 0.5) return whole + 1;
  if (rest <= -0.5) return whole - 1;
  return whole;
}

// How one signal's values become digital ones; a copy of its own for each loop that converts,
// so that the loop keeps it in registers.
struct Scaling {
  Scaling(const Signal& signal, const Format& format)
      : low(signal.low),
        range(signal.high - signal.low),
        span(static_cast<double>(format.digitalMax) - format.digitalMin),
        digitalMin(format.digitalMin),
        digitalMax(format.digitalMax),
        sampleBytes(format.sampleBytes) {}

  int Digital(const KCPhysfileSample& sample) const {
    const double value = ValueOrNaN(sample);
    if (!std::isfinite(value)) return digitalMin;
    const double digital = Round((value - low) / range * span) + static_cast<double>(digitalMin);
    return static_cast<int>(std::clamp(digital, digitalMin + 1.0, 1.0 * digitalMax));
  }

  // A digital value as the file holds it: little-endian, in two or three bytes.
  void Put(int digital, unsigned char* at) const {
    at[0] = static_cast<unsigned char>(digital);
    at[1] = static_cast<unsigned char>(digital >> 8);
    if (sampleBytes == 3) at[2] = static_cast<unsigned char>(digital >> 16);
  }

  double low;
  double range;
  double span;
  int digitalMin;
  int digitalMax;
  int sampleBytes;
};

// Where each signal's samples lie in a data record, in bytes, and the bytes of all of them.
struct RecordLayout {
  std::vector<std::size_t> places;
  std::size_t bytes = 0;
};

RecordLayout LayoutOf(const std::vector<Signal>& signals, const Format& format) {
  RecordLayout layout;
  for (const Signal& signal : signals) {
    layout.places.push_back(layout.bytes);
    layout.bytes += static_cast<std::size_t>(signal.perRecord * format.sampleBytes);
  }
  return layout;
}

// The places of one signal's samples, one after the other, through the data records of a batch.
class SamplePlaces {
 public:
  // From the signal's sample that lies sample samples after the batch's start on.
  SamplePlaces(unsigned char* batch, const RecordLayout& layout, std::size_t place,
               std::int64_t perRecord, const Format& format, std::int64_t sample)
      : m_sampleBytes(static_cast<std::size_t>(format.sampleBytes)),
        m_perRecord(perRecord),
        m_left(perRecord - sample % perRecord),
        m_toNextRecord(layout.bytes - static_cast<std::size_t>(perRecord) * m_sampleBytes),
        m_at(batch + static_cast<std::size_t>(sample / perRecord) * layout.bytes + place +
             static_cast<std::size_t>(sample % perRecord) * m_sampleBytes) {}

  unsigned char* Next() {
    unsigned char* here = m_at;
    m_at += m_sampleBytes;
    if (--m_left == 0) {
      m_at += m_toNextRecord;
      m_left = m_perRecord;
    }
    return here;
  }

 private:
  std::size_t m_sampleBytes;
  std::int64_t m_perRecord;
  std::int64_t m_left;  // samples of the signal still in this record
  std::size_t m_toNextRecord;
  unsigned char* m_at;
};

// The samples of one signal in count data records from first on, as the file holds them, into
// their places in batch (count records of samples one after the other): read a piece at a time
// and converted straight into their places, the digital minimum outside the channel.
void BatchSamples(const Signal& signal, std::size_t place, long long first, long long count,
                  const RecordLayout& layout, const Format& format, unsigned char* batch) {
  constexpr std::int64_t kPieceSamples = 65536;
  const RecordingContent::Channel& channel = *signal.channel;
  const std::int64_t batchFirst = first * signal.perRecord;
  const std::int64_t batchSamples = count * signal.perRecord;
  const std::int64_t from = std::max<std::int64_t>(batchFirst - signal.first, 0);
  const std::int64_t to = std::min(batchFirst + batchSamples - signal.first, channel.count);
  const std::int64_t values = std::max<std::int64_t>(to - from, 0);
  const std::int64_t lead = values > 0 ? from + signal.first - batchFirst : batchSamples;
  const Scaling scaling(signal, format);
  SamplePlaces places(batch, layout, place, signal.perRecord, format, 0);
  const auto pad = [&](std::int64_t samples) {
    for (std::int64_t i = 0; i < samples; ++i) scaling.Put(scaling.digitalMin, places.Next());
  };
  pad(lead);
  std::vector<KCPhysfileSample> samples;
  for (std::int64_t piece = from; piece < from + values; piece += kPieceSamples) {
    const std::int64_t n = std::min(kPieceSamples, to - piece);
    samples.clear();
    if (channel.data->ReadSamples(piece, n, &samples) != n) {
      throw RecordingError("cannot read " + channel.file.string() + ": " +
                           Utf8(channel.data->GetError()));
    }
    for (const KCPhysfileSample& sample : samples) {
      scaling.Put(scaling.Digital(sample), places.Next());
    }
  }
  pad(batchSamples - lead - values);
}

// The data records, a batch of them at a time: the channels converted side by side into one
// batch while the writer writes the one before and has the disk start writing it.
void WriteRecords(const std::vector<Signal>& signals, long long records, const Format& format,
                  edf::Writer* writer) {
  constexpr std::size_t kBatchBytes = 4 << 20;
  const RecordLayout layout = LayoutOf(signals, format);
  const long long perBatch = std::max<long long>(
      1, static_cast<long long>(kBatchBytes / std::max<std::size_t>(layout.bytes, 1)));
  std::vector<unsigned char> filling(static_cast<std::size_t>(perBatch) * layout.bytes);
  std::vector<unsigned char> writing(filling.size());
  std::future<void> written;
  for (long long first = 0; first < records; first += perBatch) {
    const long long count = std::min(perBatch, records - first);
    SideBySide(signals.size(), [&](std::size_t i) {
      BatchSamples(signals[i], layout.places[i], first, count, layout, format, filling.data());
    });
    if (written.valid()) written.get();
    std::swap(filling, writing);
    written = std::async(std::launch::async, [&writer, &writing, &layout, count] {
      for (long long r = 0; r < count; ++r) {
        writer->WriteRecord(writing.data() + static_cast<std::size_t>(r) * layout.bytes);
      }
      writer->StartWriteBack();
    });
  }
  if (written.valid()) written.get();
}

// The data records that hold the recording's length, from lead seconds after the file's start,
// and every channel to its last sample; throws RecordingError when there is no channel, as EDFlib
// writes no records without one, or when the header cannot count them.
long long RecordCount(const RecordingContent& recording, const std::vector<Signal>& signals,
                      double lead, std::int64_t durationUs, const fs::path& path) {
  const std::string refused = "cannot write " + path.string() + ": ";
  if (signals.empty()) {
    throw RecordingError(refused +
                         "no channel to write, and EDFlib writes none of the events "
                         "without one (the XDF, BIDS and CSV exports hold them)");
  }
  double records =
      std::max(1.0, std::ceil((lead + recording.Length()) * 1e6 / static_cast<double>(durationUs)));
  for (const Signal& signal : signals) {
    const std::int64_t end = signal.first + signal.channel->count;
    records = std::max(records,
                       std::ceil(static_cast<double>(end) / static_cast<double>(signal.perRecord)));
  }
  if (records > kMaxRecords) {
    throw RecordingError(refused + "it would need " + Whole(records) + " data records of " +
                         ExactNumber(static_cast<double>(durationUs) / 1e6) +
                         " s, and the header counts at most " + Whole(kMaxRecords));
  }
  return static_cast<long long>(records);
}

}  // namespace

void ExportEdf(RecordingContent& recording, const fs::path& path, bool bdf,
               ReadFailures* failures) {
  const Format format = FormatOf(bdf);
  std::int64_t durationUs = 0;
  std::vector<Signal> signals;
  for (const RecordingContent::Channel* channel :
       ChannelsWithDuration(recording, format, &durationUs, failures)) {
    const double perRecord = channel->rate * static_cast<double>(durationUs) / 1e6;
    Signal signal;
    signal.channel = channel;
    signal.perRecord = std::llround(perRecord);
    signals.push_back(std::move(signal));
  }
  GiveLabels(&signals);

  const RecordingQuality quality = ScanSignals(recording, format, &signals, failures);
  const std::int64_t startUs = FileStartUs(recording, signals);
  for (Signal& signal : signals) PlaceInFile(startUs, &signal);
  const double lead =
      (static_cast<double>(recording.StartUs()) - static_cast<double>(startUs)) / 1e6;
  std::vector<Annotation> annotations = EventAnnotations(recording, lead, failures);
  const long long records = RecordCount(recording, signals, lead, durationUs, path);
  for (Signal& signal : signals) {
    AddPadding(records, &signal);
    const std::vector<Annotation> stretches =
        StretchAnnotations(signal, QualityOf(quality, *signal.channel));
    annotations.insert(annotations.end(), stretches.begin(), stretches.end());
  }
  std::stable_sort(annotations.begin(), annotations.end(),
                   [](const Annotation& a, const Annotation& b) { return a.onset < b.onset; });

  // Each annotation signal of a record holds one annotation.
  const long long annotationSignals =
      std::clamp<long long>((static_cast<long long>(annotations.size()) + records - 1) / records, 1,
                            kMaxAnnotationSignals);
  if (static_cast<long long>(annotations.size()) > annotationSignals * records) {
    failures->Add("only " + std::to_string(annotationSignals * records) + " of " +
                  std::to_string(annotations.size()) +
                  " annotations fit in the file; the latest are left out");
    annotations.resize(static_cast<std::size_t>(annotationSignals * records));
  }

  StagedFiles staged(StagedFiles::MissingFolders::kRefuse);
  edf::Writer writer(staged.Stage(path), format, static_cast<int>(signals.size()));
  for (std::size_t i = 0; i < signals.size(); ++i) writer.SetUp(static_cast<int>(i), signals[i]);
  writer.SetStart(startUs);
  writer.SetRecordDuration(durationUs);
  writer.SetAnnotationSignals(static_cast<int>(annotationSignals));
  WriteRecords(signals, records, format, &writer);
  for (const Annotation& annotation : annotations) {
    if (!writer.Annotate(annotation)) {
      failures->Add("EDFlib refused the annotation \"" + annotation.text + "\" at " +
                    std::to_string(annotation.onset) + " s");
    }
  }
  writer.Close(records);
  staged.Commit();
}

}  // namespace lumplg
