// lumplg plot DIR -o FILE.svg: every channel of a recording on one time axis, value-less
// stretches shaded as gaps, events as marks on lanes of their own.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "recording_files.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;

constexpr double kWidth = 1200;
constexpr double kLabelWidth = 190;
constexpr double kRightMargin = 20;
constexpr double kTop = 40;
constexpr double kLaneHeight = 90;
constexpr double kEventLaneHeight = 50;
constexpr double kAxisHeight = 40;
constexpr double kPlotWidth = kWidth - kLabelWidth - kRightMargin;
constexpr int kColumns = static_cast<int>(kPlotWidth);
constexpr int kMaxTicks = 25;

std::string Escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string Fixed(double value, int digits = 1) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(digits) << value;
  return text.str();
}

// Per pixel column the lowest and highest value, and whether value-less samples fell there.
struct Column {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  bool valueless = false;
  bool HasValue() const { return low <= high; }
};

struct Channel {
  Channel(fs::path path, std::unique_ptr<KCPhyPhysfileReader> reader)
      : file(std::move(path)), data(std::move(reader)) {}

  fs::path file;
  std::unique_ptr<KCPhyPhysfileReader> data;
  double offset = 0;    // seconds from the time origin to the file's first sample
  double interval = 0;  // seconds between samples; 0 when the file has no usable rate
  std::vector<Column> columns;
  std::int64_t valueless = 0;
};

struct EventMark {
  double seconds;
  std::int32_t firstElement;
  ZRS::EventState state;
};

struct EventLane {
  EventLane(fs::path path, std::unique_ptr<KCZRSZrsReader> reader)
      : file(std::move(path)), events(std::move(reader)) {}

  fs::path file;
  std::unique_ptr<KCZRSZrsReader> events;
  double offset = 0;
  std::uint64_t count = 0;
  std::vector<EventMark> marks;  // per pixel column the first event of each state, in file order
};

// The time axis: seconds since the origin mapped onto the plot's columns.
class TimeAxis {
 public:
  TimeAxis(double origin, double length) : m_origin(origin), m_length(std::max(length, 1e-3)) {}
  double X(double seconds) const { return kLabelWidth + seconds / m_length * kPlotWidth; }
  // Times off the axis fall into its first or last column.
  int Column(double seconds) const {
    const double column = seconds / m_length * kColumns;
    if (!(column >= 0)) return 0;
    return column < kColumns ? static_cast<int>(column) : kColumns - 1;
  }
  double Length() const { return m_length; }
  double Origin() const { return m_origin; }

 private:
  double m_origin;
  double m_length;
};

// Reads every file piece by piece into what is drawn (a value range per pixel column, a few
// event marks per column), so that the plot's memory stays the same whatever the files' size.
class Plot {
 public:
  Plot(const fs::path& folder, ReadFailures* failures)
      : m_report(ReadRecordingReport(folder, failures)) {
    for (const fs::path& file : FilesIn(folder, ".pbi")) {
      failures->Try([&] { m_channels.emplace_back(file, OpenDataFile(file)); });
    }
    for (const fs::path& file : FilesIn(folder, ".zrs")) {
      failures->Try([&] { m_lanes.emplace_back(file, OpenEventFile(file)); });
    }
    if (m_channels.empty() && m_lanes.empty()) {
      throw CommandError(folder.string() + " holds no .pbi or .zrs file to plot");
    }
    m_axis = MakeAxis();
    std::erase_if(m_channels, [&](Channel& c) { return !failures->Try([&] { Sample(c); }); });
    std::erase_if(m_lanes, [&](EventLane& l) { return !failures->Try([&] { MarkEvents(l); }); });
  }

  std::string Svg() const {
    const double height =
        kTop + m_lanes.size() * kEventLaneHeight + m_channels.size() * kLaneHeight + kAxisHeight;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
        << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"10\" y=\"24\" font-size=\"16\">" << Escape(Title()) << "</text>\n";
    double top = kTop;
    for (const EventLane& lane : m_lanes) {
      DrawEvents(svg, lane, top);
      top += kEventLaneHeight;
    }
    for (const Channel& channel : m_channels) {
      DrawChannel(svg, channel, top);
      top += kLaneHeight;
    }
    DrawAxis(svg, top);
    svg << "</svg>\n";
    return svg.str();
  }

 private:
  std::string Title() const {
    if (m_report.found) return "Recording of " + m_report.start.value_or("?");
    return "Recording";
  }

  // The origin is the recording's start when its report says it, else the earliest file.
  TimeAxis MakeAxis() {
    double origin = std::numeric_limits<double>::infinity();
    if (m_report.startUs.has_value()) {
      origin = static_cast<double>(*m_report.startUs) / 1e6;
    } else {
      for (const Channel& c : m_channels)
        origin = std::min(origin, Seconds(c.data->GetStartDateTime()));
      for (const EventLane& l : m_lanes)
        origin = std::min(origin, Seconds(l.events->GetStartTime()));
    }
    double end = 0;
    for (Channel& c : m_channels) {
      c.offset = Seconds(c.data->GetStartDateTime()) - origin;
      if (c.data->GetSampleInterval(&c.interval)) {
        end = std::max(end, c.offset + static_cast<double>(c.data->GetNrOfSamples()) * c.interval);
      }
    }
    for (EventLane& l : m_lanes) {
      l.offset = Seconds(l.events->GetStartTime()) - origin;
      end = std::max(end, l.offset + l.events->GetDuration().GetMicroseconds() / 1e6);
    }
    return TimeAxis(origin, end);
  }

  static double Seconds(const KCGenTime& time) { return time.GetMicroseconds() / 1e6; }

  // A file without a usable rate has no place on the axis for its samples.
  void Sample(Channel& channel) const {
    channel.columns.assign(kColumns, Column());
    if (channel.interval == 0) return;
    ForEachSamplePiece(
        *channel.data, channel.file,
        [&](std::int64_t first, const std::vector<KCPhysfileSample>& piece) {
          for (std::size_t i = 0; i < piece.size(); ++i) {
            const auto k = static_cast<double>(first + static_cast<std::int64_t>(i));
            Column& column = channel.columns[m_axis.Column(channel.offset + k * channel.interval)];
            if (!piece[i].HasValue()) {
              column.valueless = true;
              ++channel.valueless;
            } else if (!std::isnan(piece[i].GetValue())) {
              column.low = std::min(column.low, piece[i].GetValue());
              column.high = std::max(column.high, piece[i].GetValue());
            }
          }
        });
  }

  // Marks drawn in one column over each other would not be seen apart: one per state is kept.
  void MarkEvents(EventLane& lane) const {
    std::vector<std::bitset<ZRS::eEventStateEnd + 1>> taken(kColumns);
    ForEachEvent(*lane.events, lane.file, [&](const ZRSEvent::Event& event) {
      ++lane.count;
      const double seconds = lane.offset + event.timeOffset.GetMicroseconds() / 1e6;
      auto& states = taken[m_axis.Column(seconds)];
      if (states.test(event.state)) return;
      states.set(event.state);
      lane.marks.push_back({seconds, event.firstElement, event.state});
    });
  }

  std::string FirstName(std::int32_t id) const {
    const auto name = m_report.names.first.find(id);
    return name != m_report.names.first.end() ? name->second : std::to_string(id);
  }

  void DrawLabel(std::ostringstream& svg, double top, const std::string& name,
                 const std::string& detail) const {
    svg << "<text x=\"10\" y=\"" << top + 20 << "\">" << Escape(name) << "</text>\n"
        << "<text x=\"10\" y=\"" << top + 36 << "\" fill=\"#666\" font-size=\"10\">"
        << Escape(detail) << "</text>\n"
        << "<line x1=\"" << kLabelWidth << "\" x2=\"" << kWidth - kRightMargin << "\" y1=\"" << top
        << "\" y2=\"" << top << "\" stroke=\"#ddd\"/>\n";
  }

  void DrawEvents(std::ostringstream& svg, const EventLane& lane, double top) const {
    DrawLabel(svg, top, lane.file.stem().string(), std::to_string(lane.count) + " events");
    for (const EventMark& mark : lane.marks) {
      const double x = m_axis.X(mark.seconds);
      const char* colour = mark.state == ZRS::eEventStateStart ? "#2a7"
                           : mark.state == ZRS::eEventStateEnd ? "#c52"
                                                               : "#246";
      svg << "<line x1=\"" << Fixed(x) << "\" x2=\"" << Fixed(x) << "\" y1=\"" << top + 8
          << "\" y2=\"" << top + kEventLaneHeight - 8 << "\" stroke=\"" << colour
          << "\" stroke-width=\"2\"/>\n"
          << "<text x=\"" << Fixed(x + 3) << "\" y=\"" << top + 18 << "\" font-size=\"10\" fill=\""
          << colour << "\">" << Escape(FirstName(mark.firstElement)) << "</text>\n";
    }
  }

  void DrawChannel(std::ostringstream& svg, const Channel& channel, double top) const {
    const KCPhyPhysfileReader& data = *channel.data;
    const std::string rate = Fixed(data.GetSampleRate(), 0) + " Hz";
    DrawLabel(
        svg, top,
        Utf8(data.GetField(KCPhyPhysfile::eFieldFirstText)) + " [" +
            Utf8(data.GetField(KCPhyPhysfile::eFieldSecondText)) + "]",
        channel.file.filename().string() + ", " +
            (channel.interval == 0 ? rate + ", no usable sample rate"
                                   : rate + ", " + std::to_string(channel.valueless) + " missing"));
    const std::vector<Column>& columns = channel.columns;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const Column& c : columns) {
      if (c.HasValue()) low = std::min(low, c.low), high = std::max(high, c.high);
    }
    const double span = high > low ? high - low : 1.0;
    auto y = [&](double value) {
      return top + kLaneHeight - 8 - (value - low) / span * (kLaneHeight - 16);
    };
    std::ostringstream path;
    bool drawing = false;
    for (int i = 0; i < kColumns; ++i) {
      const double x = kLabelWidth + i;
      if (columns[i].valueless && !columns[i].HasValue()) {
        svg << "<rect x=\"" << x << "\" y=\"" << top + 4 << "\" width=\"1\" height=\""
            << kLaneHeight - 8 << "\" fill=\"#f4c7c3\"/>\n";
      }
      // Only value-less samples break the line; a column between two sparse samples does not.
      if (!columns[i].HasValue()) {
        if (columns[i].valueless) drawing = false;
        continue;
      }
      path << (drawing ? " L" : " M") << x << "," << Fixed(y(columns[i].high)) << " L" << x << ","
           << Fixed(y(columns[i].low));
      drawing = true;
    }
    svg << "<path d=\"" << path.str()
        << "\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1\"/>\n";
  }

  void DrawAxis(std::ostringstream& svg, double top) const {
    svg << "<line x1=\"" << kLabelWidth << "\" x2=\"" << kWidth - kRightMargin << "\" y1=\"" << top
        << "\" y2=\"" << top << "\" stroke=\"#333\"/>\n";
    const double raw = m_axis.Length() / 10;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double step = raw / magnitude < 2   ? magnitude
                        : raw / magnitude < 5 ? 2 * magnitude
                                              : 5 * magnitude;
    // The steps give at most 21 ticks; the count bounds the loop whatever the arithmetic does.
    int ticks = 0;
    for (double t = 0; t <= m_axis.Length() + 1e-9 && ticks < kMaxTicks; t += step, ++ticks) {
      const double x = m_axis.X(t);
      svg << "<line x1=\"" << Fixed(x) << "\" x2=\"" << Fixed(x) << "\" y1=\"" << top << "\" y2=\""
          << top + 5 << "\" stroke=\"#333\"/>\n"
          << "<text x=\"" << Fixed(x) << "\" y=\"" << top + 18 << "\" text-anchor=\"middle\">"
          << Fixed(t, step < 1 ? 2 : 0) << "</text>\n";
    }
    svg << "<text x=\"" << kLabelWidth + kPlotWidth / 2 << "\" y=\"" << top + 34
        << "\" text-anchor=\"middle\">seconds since the start</text>\n";
  }

  RecordingReport m_report;
  std::vector<Channel> m_channels;
  std::vector<EventLane> m_lanes;
  TimeAxis m_axis{0, 0};
};

void PlotFolder(const std::string& folder, const std::string& output) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw CommandError(folder + " is no recording folder");
  ReadFailures failures;
  Plot plot(folder, &failures);
  std::ofstream out(output);
  out << plot.Svg();
  if (!out) throw CommandError("cannot write " + output);
  std::cout << "Wrote " << output << "\n";
  failures.Finish();
}

}  // namespace

void AddPlotCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("plot", "Draw a recording's channels and events as SVG");
  auto folder = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  command->add_option("DIR", *folder, "A recording folder")->required();
  command->add_option("-o,--output", *output, "The SVG file to write")->required();
  AddRegistryOption(*command);
  command->callback([folder, output] { PlotFolder(*folder, *output); });
}

}  // namespace lumplg
