#include "recording/plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iomanip>
#include <memory>
#include <queue>
#include <sstream>
#include <vector>

#include "recording/event_table.h"
#include "recording/export_quality.h"
#include "recording/plot_svg.h"
#include "recording/side_by_side.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;
using Channel = RecordingContent::Channel;
using EventFile = RecordingContent::EventFile;

constexpr double kWidth = 1200;
constexpr double kLeft = 100;  // the plot's left edge; the value axes' numbers lie before it
constexpr double kRightMargin = 20;
constexpr double kPlotWidth = kWidth - kLeft - kRightMargin;
constexpr int kColumns = static_cast<int>(kPlotWidth);
constexpr double kTop = 82;  // below the title and the legend's two lines
constexpr double kAxisHeight = 44;
constexpr int kMaxTicks = 25;
constexpr double kLabelSize = 10;

const char* const kSignal = "#1f5fa8";
const char* const kValueless = "#f4c7c3";  // of no gap that the quality explains
// A fill per cause of a gap, in the order of GapCause.
constexpr std::array kGapFills{"#f6d28b", "#e0787a", "#c4a8e8", "#8fd0c0", "#c8c8c8"};
constexpr std::array kGapCauses{GapCause::kTimesJumped, GapCause::kOutage, GapCause::kRestart,
                                GapCause::kDropped, GapCause::kStopped};
const char* const kPoint = "#246";
const char* const kState = "#8cc4e0";
const char* const kStateEdge = "#2a7ab0";
const char* const kOrphanEnd = "#c52";

std::string Attribute(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + value + "\" ";
}

// Seconds since the recording's start, from the window's start to its end, across the plot.
class TimeAxis {
 public:
  TimeAxis(double from, double to) : m_from(from), m_to(to) {}
  double From() const { return m_from; }
  double To() const { return m_to; }
  double X(double seconds) const {
    return kLeft + (std::clamp(seconds, m_from, m_to) - m_from) / (m_to - m_from) * kPlotWidth;
  }
  // The pixel column of a time in the window, -1 for one outside it.
  int Column(double seconds) const {
    if (!(seconds >= m_from && seconds <= m_to)) return -1;
    return std::min(static_cast<int>((seconds - m_from) / (m_to - m_from) * kColumns),
                    kColumns - 1);
  }

 private:
  double m_from;
  double m_to;
};

// Round values 1, 2 or 5 times a power of ten apart between low and high, about wanted of
// them; long double, so that the span of any two doubles is finite.
struct Ticks {
  Ticks(long double low, long double high, int wanted) {
    const long double raw = (high - low) / wanted;
    if (!(raw > 0) || !std::isfinite(raw)) return;
    const long double magnitude = std::pow(10.0L, std::floor(std::log10(raw)));
    step = raw / magnitude < 2 ? magnitude : raw / magnitude < 5 ? 2 * magnitude : 5 * magnitude;
    first = std::ceil(low / step) * step;
    const long double last = std::floor(high / step) * step;
    count = static_cast<int>(std::clamp((last - first) / step + 1.5L, 0.0L, 1.0L * kMaxTicks));
  }
  double At(int i) const { return static_cast<double>(first + i * step); }
  // With as many decimals as the step needs, and no "-0".
  std::string Text(int i) const {
    double value = At(i);
    if (std::abs(value) < step * 1e-6) value = 0;
    std::ostringstream text;
    if (step >= 1e-6 && std::abs(value) < 1e9) {
      const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step))));
      text << std::fixed << std::setprecision(decimals) << value;
    } else {
      text << std::setprecision(3) << value;
    }
    return text.str();
  }

  long double first = 0;
  long double step = 1;
  int count = 0;
};

// Calls run(begin, end, kind) for each stretch of columns of one kind other than 0.
template <typename KindAt, typename Run>
void ForEachRun(KindAt&& kindAt, Run&& run) {
  for (int begin = 0; begin < kColumns;) {
    const int kind = kindAt(begin);
    int end = begin + 1;
    while (end < kColumns && kindAt(end) == kind) ++end;
    if (kind != 0) run(begin, end, kind);
    begin = end;
  }
}

// Where labels of a lane lie, per row and pixel column, so that a label never overprints one
// placed before it whatever the order of the events.
class LabelRows {
 public:
  explicit LabelRows(int rows) : m_taken(rows, std::vector<bool>(kColumns)) {}
  // The first row with room for width pixels from x on, taken for it; -1 when none has room.
  int Place(double x, double width) {
    const int begin = std::clamp(static_cast<int>(x - kLeft), 0, kColumns);
    const int end = std::clamp(static_cast<int>(std::ceil(x - kLeft + width)), begin, kColumns);
    for (std::size_t row = 0; row < m_taken.size(); ++row) {
      std::vector<bool>& taken = m_taken[row];
      if (std::any_of(taken.begin() + begin, taken.begin() + end, [](bool t) { return t; })) {
        continue;
      }
      std::fill(taken.begin() + begin, taken.begin() + end, true);
      return static_cast<int>(row);
    }
    return -1;
  }

 private:
  std::vector<std::vector<bool>> m_taken;
};

std::string RateText(double rate) {
  std::ostringstream text;
  text << std::setprecision(6) << rate << " Hz";
  return text.str();
}

// A channel as drawn: per pixel column of the window its lowest and highest value and whether
// value-less samples fell there, so that memory stays the same whatever the file's length.
class ChannelLane {
 public:
  static constexpr double kHeight = 110;

  // quality: the channel's line, whose gaps are drawn by cause; may be null.
  ChannelLane(const Channel& channel, const ChannelQuality* quality, const TimeAxis& axis)
      : m_channel(channel), m_quality(quality), m_axis(axis), m_columns(kColumns) {}

  // A file without a usable rate has no place on the axis for its samples. Why the file
  // cannot be read to its end goes to Failure, so that lanes can be read side by side.
  void Read() {
    if (m_channel.interval == 0) return;
    try {
      RecordingContent::ForEachSamplePiece(
          m_channel, [&](std::int64_t first, const std::vector<KCPhysfileSample>& piece) {
            for (std::size_t i = 0; i < piece.size(); ++i) {
              const auto k = static_cast<double>(first + static_cast<std::int64_t>(i));
              Add(m_channel.offset + k * m_channel.interval, piece[i]);
            }
          });
    } catch (const RecordingError& error) {
      m_complete = false;
      m_failure = error.what();
    }
  }
  // Empty unless Read stopped early.
  const std::string& Failure() const { return m_failure; }

  void Draw(SvgWriter& svg, double top) const {
    svg.Heading(kLeft, top + 14, Title(), Detail());
    svg.Text(kLeft - 6, top + 14, m_channel.unit, "text-anchor=\"end\" fill=\"#666\"");
    svg.Line(kLeft, top + 20, kLeft, top + kHeight - 6, "stroke=\"#999\"");
    long double low = INFINITY;
    long double high = -INFINITY;
    for (const Column& c : m_columns) {
      if (c.HasValue())
        low = std::min<long double>(low, c.low), high = std::max<long double>(high, c.high);
    }
    if (low > high) {
      DrawGaps(svg, top);
      svg.Text(kLeft + 6, top + kHeight / 2 + 8, "no values in this time", "fill=\"#999\"");
      return;
    }
    if (low == high) {
      const long double margin = low != 0 ? std::abs(low) / 10 : 1;
      low -= margin, high += margin;
    }
    const auto y = [&](long double value) {
      const long double bottom = top + kHeight - 8;
      return static_cast<double>(bottom - (value - low) / (high - low) * (kHeight - 30));
    };
    DrawValueAxis(svg, Ticks(low, high, 4), y);
    DrawGaps(svg, top);
    DrawSignal(svg, y);
  }

 private:
  struct Column {
    double low = INFINITY;
    double high = -INFINITY;
    bool valueless = false;
    bool HasValue() const { return low <= high; }
  };

  // Values that are no finite number have no place on a value axis.
  void Add(double seconds, const KCPhysfileSample& sample) {
    const int column = m_axis.Column(seconds);
    if (column < 0) return;
    Column& c = m_columns[column];
    if (!sample.HasValue()) {
      c.valueless = true;
      ++m_valueless;
    } else if (std::isfinite(sample.GetValue())) {
      c.low = std::min(c.low, sample.GetValue());
      c.high = std::max(c.high, sample.GetValue());
    }
  }

  std::string Title() const {
    return m_channel.label + (m_channel.unit.empty() ? "" : " [" + m_channel.unit + "]");
  }

  std::string Detail() const {
    std::string detail = m_channel.file.filename().string() + ", " + RateText(m_channel.rate);
    if (m_channel.interval == 0) return detail + ", no usable sample rate";
    detail += ", " + std::to_string(m_valueless) + " missing";
    return m_complete ? detail : detail + ", cannot be read to its end";
  }

  // Columns with value-less samples, and those without any sample between two of them: zoomed
  // in beyond the rate a stretch stays one stretch, zoomed out a short one still shows.
  std::vector<bool> GapColumns() const {
    std::vector<bool> gap(kColumns);
    int lastValueless = -1;
    for (int i = 0; i < kColumns; ++i) {
      const Column& c = m_columns[i];
      if (!c.valueless) {
        if (c.HasValue()) lastValueless = -1;
        continue;
      }
      std::fill(gap.begin() + (lastValueless < 0 ? i : lastValueless), gap.begin() + i + 1, true);
      lastValueless = i;
    }
    return gap;
  }

  // Per column 0 where nothing lacks, else 1 + the index of the fill: value-less columns, then
  // over them each gap of the quality with its cause, also where the file has no sample left.
  std::vector<int> GapKinds() const {
    const std::vector<bool> valueless = GapColumns();
    std::vector<int> kinds(valueless.begin(), valueless.end());
    if (m_quality == nullptr) return kinds;
    for (const QualityGap& gap : m_quality->gaps) {
      const double end = gap.start + gap.duration;
      if (end < m_axis.From() || gap.start > m_axis.To()) continue;
      const int begin = m_axis.Column(std::max(gap.start, m_axis.From()));
      const int last = m_axis.Column(std::min(end, m_axis.To()));
      std::fill(kinds.begin() + begin, kinds.begin() + last + 1, 2 + static_cast<int>(gap.cause));
    }
    return kinds;
  }

  void DrawGaps(SvgWriter& svg, double top) const {
    const std::vector<int> kinds = GapKinds();
    ForEachRun([&](int i) { return kinds[i]; },
               [&](int begin, int end, int kind) {
                 svg.Rect(kLeft + begin, top + 20, end - begin, kHeight - 26,
                          Attribute("fill", kind == 1 ? kValueless : kGapFills[kind - 2]));
               });
  }

  template <typename Y>
  void DrawValueAxis(SvgWriter& svg, const Ticks& ticks, const Y& y) const {
    for (int i = 0; i < ticks.count; ++i) {
      const double at = y(ticks.At(i));
      svg.Line(kLeft - 3, at, kWidth - kRightMargin, at, "stroke=\"#eee\"");
      svg.Text(kLeft - 6, at + 4, ticks.Text(i), "text-anchor=\"end\" font-size=\"10\"");
    }
  }

  // Only value-less samples break the line; a column between two sparse samples does not.
  template <typename Y>
  void DrawSignal(SvgWriter& svg, const Y& y) const {
    std::ostringstream path;
    bool drawing = false;
    for (int i = 0; i < kColumns; ++i) {
      const Column& c = m_columns[i];
      if (!c.HasValue()) {
        if (c.valueless) drawing = false;
        continue;
      }
      const double x = kLeft + i + 0.5;
      path << (drawing ? "L" : "M") << SvgWriter::Number(x) << "," << SvgWriter::Number(y(c.high))
           << "L" << SvgWriter::Number(x) << "," << SvgWriter::Number(y(c.low));
      drawing = true;
    }
    svg.Path(path.str(), Attribute("fill", "none") + Attribute("stroke", kSignal));
  }

  const Channel& m_channel;
  const ChannelQuality* m_quality;
  const TimeAxis& m_axis;
  std::vector<Column> m_columns;
  std::int64_t m_valueless = 0;  // in the window
  bool m_complete = true;
  std::string m_failure;
};

// An event file as drawn: per pixel column whether points (or ends without a start) lie there,
// per state row which columns a state covers, and the labels that found room.
class EventLane {
 public:
  static constexpr int kStateRows = 3;
  static constexpr double kHeight = 62 + kStateRows * 14;

  EventLane(const EventFile& file, const TimeAxis& axis)
      : m_file(file),
        m_axis(axis),
        m_marks(kColumns),
        m_spans(kStateRows, std::vector<std::uint8_t>(kColumns)),
        m_starts(kStateRows, std::vector<bool>(kColumns)),
        m_rowEnds(kStateRows) {}

  // In the order of time, so that a state's row is free of the states that ended before it.
  void Add(const TimedEvent& event) {
    ++m_count;
    if (event.closesState) return;  // its start shows it
    if (event.state == ZRS::eEventStateStart) return AddState(event);
    AddMark(event.seconds, event.state == ZRS::eEventStateEnd ? kOrphanEndMark : kPointMark,
            NameOf(event));
  }

  void Draw(SvgWriter& svg, double top, bool complete) const {
    std::string detail = m_file.generator + ", " + std::to_string(m_count) + " events";
    if (m_unlabelled > 0) detail += ", " + std::to_string(m_unlabelled) + " not labelled";
    if (!complete) detail += ", cannot be read to its end";
    svg.Heading(kLeft, top + 14, m_file.file.filename().string(), detail);
    ForEachRun([&](int i) { return m_marks[i]; },
               [&](int begin, int end, int kind) {
                 for (int i = begin; i < end; ++i) {
                   svg.Line(kLeft + i + 0.5, MarksTop(top), kLeft + i + 0.5, MarksTop(top) + 12,
                            Attribute("stroke", kind == kPointMark ? kPoint : kOrphanEnd));
                 }
               });
    for (int row = 0; row < kStateRows; ++row) DrawStateRow(svg, row, StateTop(top, row));
    for (const Label& label : m_labels) {
      const double y = label.stateRow >= 0 ? StateTop(top, label.stateRow) + 9
                                           : MarksTop(top) - 4 - label.row * 12;
      svg.Text(label.x + 2, y, label.text, "font-size=\"10\"");
    }
  }

 private:
  enum Mark : std::uint8_t { kNoMark = 0, kPointMark = 1, kOrphanEndMark = 2 };
  enum Span : std::uint8_t { kNoSpan = 0, kClosedSpan = 1, kOpenSpan = 2 };

  using Ends = std::priority_queue<double, std::vector<double>, std::greater<>>;
  struct Label {
    double x;
    int row;       // of the point labels
    int stateRow;  // -1 for a point label
    std::string text;
  };

  static double MarksTop(double top) { return top + 46; }
  static double StateTop(double top, int row) { return top + 62 + row * 14; }

  static std::string NameOf(const TimedEvent& event) {
    return event.third.empty() ? event.first : event.first + " (" + event.third + ")";
  }

  // A state takes the first row that no state still on holds, else the least held one.
  void AddState(const TimedEvent& start) {
    const double end = start.duration ? start.seconds + *start.duration : INFINITY;
    for (Ends& ends : m_rowEnds) {
      while (!ends.empty() && ends.top() <= start.seconds) ends.pop();
    }
    const auto row = static_cast<int>(
        std::min_element(m_rowEnds.begin(), m_rowEnds.end(),
                         [](const Ends& a, const Ends& b) { return a.size() < b.size(); }) -
        m_rowEnds.begin());
    m_rowEnds[row].push(end);
    AddSpan(start.seconds, end, row, start.duration ? kClosedSpan : kOpenSpan, NameOf(start));
  }

  void AddMark(double seconds, Mark kind, const std::string& name) {
    const int column = m_axis.Column(seconds);
    if (column < 0) return;
    if (m_marks[column] == kNoMark) m_marks[column] = kind;
    // A label that would run past the plot's right edge ends at its mark instead.
    const double width = SvgWriter::Width(name, kLabelSize) + 4;
    const double x = std::min(m_axis.X(seconds), kWidth - kRightMargin - width);
    const int row = m_pointLabels.Place(x, width);
    if (row < 0) return void(++m_unlabelled);
    m_labels.push_back({x, row, -1, name});
  }

  void AddSpan(double start, double end, int stateRow, Span kind, const std::string& name) {
    if (end < m_axis.From() || start > m_axis.To()) return;
    const int begin = m_axis.Column(std::max(start, m_axis.From()));
    const int last = m_axis.Column(std::min(end, m_axis.To()));
    std::vector<std::uint8_t>& row = m_spans[stateRow];
    for (int i = begin; i <= last; ++i) row[i] = std::max<std::uint8_t>(row[i], kind);
    if (start >= m_axis.From()) m_starts[stateRow][begin] = true;
    const double x = m_axis.X(start);
    if (m_stateLabels[stateRow].Place(x, SvgWriter::Width(name, kLabelSize) + 4) < 0) {
      return void(++m_unlabelled);
    }
    m_labels.push_back({x, 0, stateRow, name});
  }

  void DrawStateRow(SvgWriter& svg, int row, double y) const {
    ForEachRun([&](int i) { return m_spans[row][i]; },
               [&](int begin, int end, int kind) {
                 svg.Rect(kLeft + begin, y, end - begin, 11,
                          Attribute("fill", kState) +
                              (kind == kOpenSpan ? Attribute("fill-opacity", "0.45") +
                                                       Attribute("stroke", kStateEdge) +
                                                       Attribute("stroke-dasharray", "3,2")
                                                 : ""));
               });
    for (int i = 0; i < kColumns; ++i) {
      if (m_starts[row][i]) {
        svg.Line(kLeft + i + 0.5, y, kLeft + i + 0.5, y + 11, Attribute("stroke", kStateEdge));
      }
    }
  }

  const EventFile& m_file;
  const TimeAxis& m_axis;
  std::vector<std::uint8_t> m_marks;               // a Mark per column
  std::vector<std::vector<std::uint8_t>> m_spans;  // per state row a Span per column
  std::vector<std::vector<bool>> m_starts;         // per state row the columns where states start
  std::vector<Ends> m_rowEnds;                     // per state row the ends of its states still on
  LabelRows m_pointLabels{2};
  std::vector<LabelRows> m_stateLabels{kStateRows, LabelRows(1)};
  std::vector<Label> m_labels;
  std::int64_t m_count = 0;
  std::int64_t m_unlabelled = 0;
};

void DrawLegend(SvgWriter& svg, double y) {
  double x = kLeft;
  const auto entry = [&](const std::string& text) {
    svg.Text(x + 16, y + 10, text, "font-size=\"11\"");
    x += 16 + SvgWriter::Width(text, 11) + 18;
  };
  svg.Line(x + 6, y, x + 6, y + 12, Attribute("stroke", kPoint));
  entry("point");
  svg.Rect(x, y + 1, 12, 10, Attribute("fill", kState));
  entry("state, start to end");
  svg.Rect(x, y + 1, 12, 10,
           Attribute("fill", kState) + Attribute("fill-opacity", "0.45") +
               Attribute("stroke", kStateEdge) + Attribute("stroke-dasharray", "3,2"));
  entry("state without an end");
  svg.Line(x + 6, y, x + 6, y + 12, Attribute("stroke", kOrphanEnd));
  entry("end without a start");
  svg.Line(x, y + 6, x + 12, y + 6, Attribute("stroke", kSignal));
  entry("signal, lowest to highest per pixel");
  // The second line: the gaps, by what made them.
  x = kLeft;
  y += 18;
  svg.Text(x, y + 10, "no value:", "font-size=\"11\"");
  x += SvgWriter::Width("no value:", 11) + 8;
  for (GapCause cause : kGapCauses) {
    svg.Rect(x, y + 1, 12, 10, Attribute("fill", kGapFills[static_cast<std::size_t>(cause)]));
    entry(GapCauseName(cause));
  }
  svg.Rect(x, y + 1, 12, 10, Attribute("fill", kValueless));
  entry("cause not known");
}

void DrawTimeAxis(SvgWriter& svg, const TimeAxis& axis, double plotTop, double top) {
  svg.Line(kLeft, top, kWidth - kRightMargin, top, "stroke=\"#333\"");
  const Ticks ticks(axis.From(), axis.To(), 10);
  for (int i = 0; i < ticks.count; ++i) {
    const double x = axis.X(ticks.At(i));
    svg.Line(x, plotTop, x, top, "stroke=\"#eee\"");
    svg.Line(x, top, x, top + 5, "stroke=\"#333\"");
    svg.Text(x, top + 18, ticks.Text(i), "text-anchor=\"middle\"");
  }
  svg.Text(kLeft + kPlotWidth / 2, top + 36, "seconds since the recording's start",
           "text-anchor=\"middle\"");
}

}  // namespace

// The time axis first, so that its grid lies beneath the lanes; event lanes above the channels; a
// file that cannot be read to its end is drawn as far as it was read.
std::string PlotSvg(RecordingContent& content, const std::string& title, double from, double to,
                    ReadFailures* failures) {
  const TimeAxis axis(from, to);
  SvgWriter svg;
  svg.Text(10, 24, title, "font-size=\"16\"");
  DrawLegend(svg, 36);
  const double bottom = kTop + content.EventFiles().size() * EventLane::kHeight +
                        content.Channels().size() * ChannelLane::kHeight;
  DrawTimeAxis(svg, axis, kTop, bottom);
  double top = kTop;
  // The lanes take the events as they come, so that none is held.
  std::vector<EventLane> lanes;
  for (const EventFile& file : content.EventFiles()) lanes.emplace_back(file, axis);
  std::vector<bool> complete;
  ForEachEventByTime(
      content, failures, [&](const TimedEvent& event) { lanes[event.file].Add(event); }, &complete);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    lanes[i].Draw(svg, top, complete[i]);
    top += EventLane::kHeight;
  }
  const RecordingQuality quality = QualityForExport(content);
  std::vector<ChannelLane> channelLanes;
  channelLanes.reserve(content.Channels().size());
  for (const Channel& channel : content.Channels()) {
    channelLanes.emplace_back(channel, QualityOf(quality, channel), axis);
  }
  // Each lane reads a file of its own.
  SideBySide(channelLanes.size(), [&](std::size_t i) { channelLanes[i].Read(); });
  for (const ChannelLane& lane : channelLanes) {
    if (!lane.Failure().empty()) failures->Add(lane.Failure());
    lane.Draw(svg, top);
    top += ChannelLane::kHeight;
  }
  return svg.Document(kWidth, bottom + kAxisHeight);
}

}  // namespace lumplg
