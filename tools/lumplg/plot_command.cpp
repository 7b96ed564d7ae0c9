// lumplg plot DIR -o FILE.svg: every channel of a recording on one time axis, value-less
// stretches shaded as gaps, events as marks on lanes of their own.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>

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

struct Channel {
  fs::path file;
  std::unique_ptr<KCPhyPhysfileReader> data;
  double offset = 0;  // seconds from the time origin to the file's first sample
};

struct EventLane {
  fs::path file;
  std::unique_ptr<KCZRSZrsReader> events;
  double offset = 0;
};

// The time axis: seconds since the origin mapped onto the plot's columns.
class TimeAxis {
 public:
  TimeAxis(double origin, double length) : m_origin(origin), m_length(std::max(length, 1e-3)) {}
  double X(double seconds) const { return kLabelWidth + seconds / m_length * kPlotWidth; }
  int Column(double seconds) const {
    return std::clamp(static_cast<int>(seconds / m_length * kColumns), 0, kColumns - 1);
  }
  double Length() const { return m_length; }
  double Origin() const { return m_origin; }

 private:
  double m_origin;
  double m_length;
};

class Plot {
 public:
  explicit Plot(const fs::path& folder) : m_report(ReadReport(folder)) {
    for (const fs::path& file : FilesIn(folder, ".pbi"))
      m_channels.push_back({file, ReadDataFile(file)});
    for (const fs::path& file : FilesIn(folder, ".zrs"))
      m_lanes.push_back({file, ReadEventFile(file)});
    if (m_channels.empty() && m_lanes.empty()) {
      throw CommandError(folder.string() + " holds no .pbi or .zrs file to plot");
    }
  }

  std::string Svg() {
    const TimeAxis axis = MakeAxis();
    const double height =
        kTop + m_lanes.size() * kEventLaneHeight + m_channels.size() * kLaneHeight + kAxisHeight;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
        << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"10\" y=\"24\" font-size=\"16\">" << Escape(Title()) << "</text>\n";
    double top = kTop;
    for (const EventLane& lane : m_lanes) {
      DrawEvents(svg, lane, axis, top);
      top += kEventLaneHeight;
    }
    for (const Channel& channel : m_channels) {
      DrawChannel(svg, channel, axis, top);
      top += kLaneHeight;
    }
    DrawAxis(svg, axis, top);
    svg << "</svg>\n";
    return svg.str();
  }

 private:
  std::string Title() const {
    if (m_report.is_object()) return "Recording of " + m_report.value("start", std::string("?"));
    return "Recording";
  }

  // The origin is the recording's start when its report says it, else the earliest file.
  TimeAxis MakeAxis() {
    double origin = std::numeric_limits<double>::infinity();
    if (m_report.is_object() && m_report.contains("start_us")) {
      origin = m_report["start_us"].get<double>() / 1e6;
    } else {
      for (const Channel& c : m_channels)
        origin = std::min(origin, Seconds(c.data->GetStartDateTime()));
      for (const EventLane& l : m_lanes)
        origin = std::min(origin, Seconds(l.events->GetStartTime()));
    }
    double end = 0;
    for (Channel& c : m_channels) {
      c.offset = Seconds(c.data->GetStartDateTime()) - origin;
      end = std::max(end, c.offset + c.data->GetNrOfSamples() * SampleInterval(*c.data));
    }
    for (EventLane& l : m_lanes) {
      l.offset = Seconds(l.events->GetStartTime()) - origin;
      end = std::max(end, l.offset + l.events->GetDuration().GetMicroseconds() / 1e6);
    }
    return TimeAxis(origin, end);
  }

  static double Seconds(const KCGenTime& time) { return time.GetMicroseconds() / 1e6; }

  std::string FirstName(std::int32_t id) const {
    if (m_report.is_object()) {
      const auto& names = m_report["coding_scheme"]["first_names"];
      if (names.contains(std::to_string(id))) return names[std::to_string(id)].get<std::string>();
    }
    return std::to_string(id);
  }

  void DrawLabel(std::ostringstream& svg, double top, const std::string& name,
                 const std::string& detail) const {
    svg << "<text x=\"10\" y=\"" << top + 20 << "\">" << Escape(name) << "</text>\n"
        << "<text x=\"10\" y=\"" << top + 36 << "\" fill=\"#666\" font-size=\"10\">"
        << Escape(detail) << "</text>\n"
        << "<line x1=\"" << kLabelWidth << "\" x2=\"" << kWidth - kRightMargin << "\" y1=\"" << top
        << "\" y2=\"" << top << "\" stroke=\"#ddd\"/>\n";
  }

  void DrawEvents(std::ostringstream& svg, const EventLane& lane, const TimeAxis& axis,
                  double top) const {
    DrawLabel(svg, top, lane.file.stem().string(),
              std::to_string(lane.events->GetEvents().size()) + " events");
    for (const ZRSEvent::Event& event : lane.events->GetEvents()) {
      const double x = axis.X(lane.offset + event.timeOffset.GetMicroseconds() / 1e6);
      const char* colour = event.state == ZRS::eEventStateStart ? "#2a7"
                           : event.state == ZRS::eEventStateEnd ? "#c52"
                                                                : "#246";
      svg << "<line x1=\"" << Fixed(x) << "\" x2=\"" << Fixed(x) << "\" y1=\"" << top + 8
          << "\" y2=\"" << top + kEventLaneHeight - 8 << "\" stroke=\"" << colour
          << "\" stroke-width=\"2\"/>\n"
          << "<text x=\"" << Fixed(x + 3) << "\" y=\"" << top + 18 << "\" font-size=\"10\" fill=\""
          << colour << "\">" << Escape(FirstName(event.firstElement)) << "</text>\n";
    }
  }

  // Per column the lowest and highest value, and whether value-less samples fell there.
  struct Column {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    bool valueless = false;
    bool HasValue() const { return low <= high; }
  };

  void DrawChannel(std::ostringstream& svg, const Channel& channel, const TimeAxis& axis,
                   double top) const {
    const KCPhyPhysfileReader& data = *channel.data;
    const double interval = SampleInterval(data);
    std::vector<Column> columns(kColumns);
    std::int64_t valueless = 0;
    const auto& samples = data.GetSamples();
    for (std::size_t k = 0; k < samples.size(); ++k) {
      Column& column = columns[axis.Column(channel.offset + static_cast<double>(k) * interval)];
      if (!samples[k].HasValue()) {
        column.valueless = true;
        ++valueless;
      } else if (!std::isnan(samples[k].GetValue())) {
        column.low = std::min(column.low, samples[k].GetValue());
        column.high = std::max(column.high, samples[k].GetValue());
      }
    }
    DrawLabel(svg, top,
              Utf8(data.GetField(KCPhyPhysfile::eFieldFirstText)) + " [" +
                  Utf8(data.GetField(KCPhyPhysfile::eFieldSecondText)) + "]",
              channel.file.filename().string() + ", " + Fixed(data.GetSampleRate(), 0) + " Hz, " +
                  std::to_string(valueless) + " missing");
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

  void DrawAxis(std::ostringstream& svg, const TimeAxis& axis, double top) const {
    svg << "<line x1=\"" << kLabelWidth << "\" x2=\"" << kWidth - kRightMargin << "\" y1=\"" << top
        << "\" y2=\"" << top << "\" stroke=\"#333\"/>\n";
    const double raw = axis.Length() / 10;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double step = raw / magnitude < 2   ? magnitude
                        : raw / magnitude < 5 ? 2 * magnitude
                                              : 5 * magnitude;
    for (double t = 0; t <= axis.Length() + 1e-9; t += step) {
      const double x = axis.X(t);
      svg << "<line x1=\"" << Fixed(x) << "\" x2=\"" << Fixed(x) << "\" y1=\"" << top << "\" y2=\""
          << top + 5 << "\" stroke=\"#333\"/>\n"
          << "<text x=\"" << Fixed(x) << "\" y=\"" << top + 18 << "\" text-anchor=\"middle\">"
          << Fixed(t, step < 1 ? 2 : 0) << "</text>\n";
    }
    svg << "<text x=\"" << kLabelWidth + kPlotWidth / 2 << "\" y=\"" << top + 34
        << "\" text-anchor=\"middle\">seconds since the start</text>\n";
  }

  nlohmann::json m_report;
  std::vector<Channel> m_channels;
  std::vector<EventLane> m_lanes;
};

void PlotFolder(const std::string& folder, const std::string& output) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw CommandError(folder + " is no recording folder");
  Plot plot(folder);
  std::ofstream out(output);
  out << plot.Svg();
  if (!out) throw CommandError("cannot write " + output);
  std::cout << "Wrote " << output << "\n";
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
