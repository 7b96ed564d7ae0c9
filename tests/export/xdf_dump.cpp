// xdf_dump FILE.xdf OUT.json: what libxdf reads from an XDF file, as JSON for the export tests.
// libxdf prints to stdout while it loads, so the JSON goes to a file of its own.
#include <xdf.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// libxdf takes each XML chunk with strlen over a buffer that it never ends with a zero: a
// read past the buffer inside the library (Xml below cuts what it brings in), not one of ours.
// Each sanitizer reads only its own hook.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxdf.so\n";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libxdf.so\n";
}

namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// NaN has no JSON form: null.
std::string Number(double value) {
  if (std::isnan(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

template <typename T, typename Print>
std::string List(const std::vector<T>& items, Print print) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + print(items[i]);
  return text + "]";
}

// libxdf keeps a chunk's XML as a C string of a buffer that need not end in a zero byte.
std::string Xml(const std::string& raw) {
  const std::string end = "</info>";
  const std::size_t at = raw.find(end);
  return at == std::string::npos ? raw : raw.substr(0, at + end.size());
}

std::string ChannelField(const std::map<std::string, std::string>& channel,
                         const std::string& name) {
  const auto field = channel.find(name);
  return field == channel.end() ? "" : field->second;
}

std::string StreamJson(const Xdf& xdf, std::size_t index) {
  const Xdf::Stream& stream = xdf.streams[index];
  std::ostringstream out;
  out << "{\"name\":" << Quoted(stream.info.name) << ",\"type\":" << Quoted(stream.info.type)
      << ",\"channel_format\":" << Quoted(stream.info.channel_format)
      << ",\"channel_count\":" << stream.info.channel_count
      << ",\"nominal_srate\":" << Number(stream.info.nominal_srate);
  for (const char* field : {"label", "unit", "type"}) {
    out << ",\"" << field << "s\":" << List(stream.info.channels, [&](const auto& channel) {
      return Quoted(ChannelField(channel, field));
    });
  }
  out << ",\"sample_count\":" << stream.info.sample_count
      << ",\"first_timestamp\":" << Number(stream.info.first_timestamp)
      << ",\"last_timestamp\":" << Number(stream.info.last_timestamp)
      << ",\"time_stamps\":" << List(stream.time_stamps, Number)
      << ",\"clock_times\":" << List(stream.clock_times, Number)
      << ",\"clock_values\":" << List(stream.clock_values, Number) << ",\"values\":"
      << List(stream.time_series, [](const std::vector<float>& row) { return List(row, Number); });
  std::vector<std::string> markers;
  for (const auto& [event, owner] : xdf.eventMap) {
    if (owner == static_cast<int>(index)) {
      markers.push_back("[" + Number(event.second) + "," + Quoted(event.first) + "]");
    }
  }
  out << ",\"markers\":" << List(markers, [](const std::string& m) { return m; })
      << ",\"header\":" << Quoted(Xml(stream.streamHeader))
      << ",\"footer\":" << Quoted(Xml(stream.streamFooter)) << "}";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: xdf_dump FILE.xdf OUT.json\n";
    return 2;
  }
  Xdf xdf;
  if (xdf.load_xdf(argv[1]) != 0) {
    std::cerr << "xdf_dump: libxdf cannot load " << argv[1] << "\n";
    return 1;
  }
  std::ofstream out(argv[2]);
  out << "{\"version\":" << Number(xdf.version)
      << ",\"file_header\":" << Quoted(Xml(xdf.fileHeader)) << ",\"streams\":[";
  for (std::size_t i = 0; i < xdf.streams.size(); ++i) out << (i ? "," : "") << StreamJson(xdf, i);
  out << "]}\n";
  out.close();
  return out ? 0 : 1;
}
