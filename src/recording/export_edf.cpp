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
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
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
      const std::string suffix = "-" + std::to_string(n);
      label = Label(channel).substr(0, kLabelWidth - suffix.size()) + suffix;
    }
    ++taken[label];
    signal.label = label;
  }
}

bool HasNumber(const KCPhysfileSample& sample) {
  return sample.HasValue() && std::isfinite(sample.GetValue());
}

// The physical range and the value-less stretches of a channel (by its own sample indices),
// in one reading.
void ScanChannel(const RecordingContent::Channel& channel, const Format& format, Signal* signal) {
  double low = INFINITY;
  double high = -INFINITY;
  std::int64_t stretchStart = -1;
  const auto endStretch = [&](std::int64_t end) {
    if (stretchStart < 0) return;
    signal->valueless.push_back({stretchStart, end});
    stretchStart = -1;
  };
  RecordingContent::ForEachSamplePiece(
      channel, [&](std::int64_t first, const std::vector<KCPhysfileSample>& piece) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
          const std::int64_t position = first + static_cast<std::int64_t>(i);
          if (!HasNumber(piece[i])) {
            if (stretchStart < 0) stretchStart = position;
            continue;
          }
          endStretch(position);
          low = std::min(low, piece[i].GetValue());
          high = std::max(high, piece[i].GetValue());
        }
      });
  endStretch(channel.count);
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

int Digital(const KCPhysfileSample& sample, const Signal& signal, const Format& format) {
  if (!HasNumber(sample)) return format.digitalMin;
  const double span = static_cast<double>(format.digitalMax) - format.digitalMin;
  const double digital =
      std::round((sample.GetValue() - signal.low) / (signal.high - signal.low) * span) +
      static_cast<double>(format.digitalMin);
  return static_cast<int>(std::clamp(digital, format.digitalMin + 1.0, 1.0 * format.digitalMax));
}

// The record's samples of one channel into digital, padded with the digital minimum outside the
// channel; samples is room for reading them, kept from call to call.
void RecordSamples(const Signal& signal, long long record, const Format& format, int* digital,
                   std::vector<KCPhysfileSample>* samples) {
  const RecordingContent::Channel& channel = *signal.channel;
  std::fill(digital, digital + signal.perRecord, format.digitalMin);
  const std::int64_t fileFirst = record * signal.perRecord;
  const std::int64_t from = std::max<std::int64_t>(fileFirst - signal.first, 0);
  const std::int64_t to = std::min(fileFirst + signal.perRecord - signal.first, channel.count);
  if (from >= to) return;
  samples->clear();
  if (channel.data->ReadSamples(from, to - from, samples) != to - from) {
    throw RecordingError("cannot read " + channel.file.string() + ": " +
                         Utf8(channel.data->GetError()));
  }
  int* place = digital + (from + signal.first - fileFirst);
  for (const KCPhysfileSample& sample : *samples) *place++ = Digital(sample, signal, format);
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

  // Each channel is scanned by a reader of its own; the failures are told in the channels' order.
  std::vector<std::optional<std::string>> refusals(signals.size());
  SideBySide(signals.size(), [&](std::size_t i) {
    try {
      ScanChannel(*signals[i].channel, format, &signals[i]);
    } catch (const RecordingError& error) {
      refusals[i] = error.what();
    }
  });
  std::vector<Signal> scanned;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (refusals[i]) {
      failures->Add(*refusals[i]);
    } else {
      scanned.push_back(std::move(signals[i]));
    }
  }
  signals = std::move(scanned);
  const std::int64_t startUs = FileStartUs(recording, signals);
  for (Signal& signal : signals) PlaceInFile(startUs, &signal);
  const double lead =
      (static_cast<double>(recording.StartUs()) - static_cast<double>(startUs)) / 1e6;
  std::vector<Annotation> annotations = EventAnnotations(recording, lead, failures);
  const long long records = RecordCount(recording, signals, lead, durationUs, path);
  const RecordingQuality quality = QualityForExport(recording);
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
  // A whole data record at a time, every channel's samples one after the other, the channels
  // read and converted side by side, each into its own place and its own room for reading.
  std::vector<std::int64_t> places;
  std::int64_t recordSamples = 0;
  for (const Signal& signal : signals) {
    places.push_back(recordSamples);
    recordSamples += signal.perRecord;
  }
  std::vector<int> digital(static_cast<std::size_t>(recordSamples));
  std::vector<std::vector<KCPhysfileSample>> samples(signals.size());
  for (long long record = 0; record < records; ++record) {
    SideBySide(signals.size(), [&](std::size_t i) {
      RecordSamples(signals[i], record, format, digital.data() + places[i], &samples[i]);
    });
    writer.WriteRecord(&digital);
  }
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
