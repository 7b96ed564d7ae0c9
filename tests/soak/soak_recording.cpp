// One soak recording in a process of its own, so that its peak memory is its own: event and
// data generators of the test servers at high rates, recorded through the host's classes; then
// the process's peak resident memory, taken before anything is read back, and what each plug-in
// says it delivered beside what its files hold.
//
// soak_recording SECONDS EVENT_GENERATORS DATA_GENERATORS RATE_SCALE
// At scale 1 an event generator delivers 2000 events per poll (a poll every other 300 ms tick,
// the ticks between map the batch: 3333 events per second) and a data generator four channels
// of 25 kHz. Prints one line per plug-in:
//   events INDEX delivered N found N readable 0|1
//   data INDEX delivered N found N valueless N readable 0|1
// after "wait complete|limit", "seconds S" and "peak_rss_kb N". Needs LUM_TEST_SERVER_DIR.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "faults/recording_driver.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"

namespace {

using recording_driver::PluginOutcome;
using recording_driver::PluginUnderTest;

constexpr int kEventsPerPoll = 2000;
constexpr int kChannels = 4;
constexpr double kChannelRate = 25000.0;

struct Options {
  double seconds = 0;
  int eventGenerators = 0;
  int dataGenerators = 0;
  double rateScale = 1;
};

Options Parse(int argc, char** argv) {
  if (argc != 5) throw std::invalid_argument("usage: soak_recording SECONDS EVENTS DATA SCALE");
  const Options options{std::stod(argv[1]), std::stoi(argv[2]), std::stoi(argv[3]),
                        std::stod(argv[4])};
  if (options.seconds <= 0 || options.rateScale <= 0 || options.eventGenerators < 0 ||
      options.dataGenerators < 0 || options.eventGenerators > 255 || options.dataGenerators > 255) {
    throw std::invalid_argument("soak_recording: an argument is out of range");
  }
  return options;
}

std::string Behaviour(TestServerKind kind, double scale) {
  if (kind == TestServerKind::kEvent) {
    return "events_per_poll=" + std::to_string(std::lround(kEventsPerPoll * scale));
  }
  std::string channels;
  for (int c = 1; c <= kChannels; ++c) {
    channels +=
        "channel=" + std::to_string(c) + "|" + std::to_string(kChannelRate * scale) + "|Soak|mV|\n";
  }
  return channels;
}

// The kernel's count of the most resident memory this process has had.
long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Events are counted by SQL, so that a long recording's events are not all loaded again.
recording_driver::FileCounts Count(const PluginOutcome& plugin) {
  if (plugin.plugin.kind == TestServerKind::kData) return recording_driver::CountFiles(plugin);
  recording_driver::FileCounts counts;
  counts.readable = plugin.files.size() == 1;
  for (const auto& file : plugin.files) {
    counts.records += std::stoll(lum_test::QueryRows(file, "SELECT count(*) FROM events").at(0));
  }
  return counts;
}

void Report(const PluginOutcome& plugin, long long delivered) {
  const auto counts = Count(plugin);
  const bool events = plugin.plugin.kind == TestServerKind::kEvent;
  std::cout << (events ? "events " : "data ") << int{plugin.plugin.index} << " delivered "
            << delivered << " found " << counts.records;
  if (!events) std::cout << " valueless " << counts.valueless;
  std::cout << " readable " << (counts.readable && !plugin.files.empty() ? 1 : 0) << "\n";
}

int Soak(const Options& options) {
  const lum_test::TempRegistry registry;
  const lum_test::TempDir folder;
  recording_driver::RecordingPlan plan;
  plan.length = std::chrono::milliseconds(std::lround(options.seconds * 1000));
  plan.waitLimit = std::chrono::seconds(60);
  std::unique_ptr<TestServer> servers[2];
  const std::pair<TestServerKind, int> kinds[] = {{TestServerKind::kEvent, options.eventGenerators},
                                                  {TestServerKind::kData, options.dataGenerators}};
  for (const auto& [kind, count] : kinds) {
    const std::string path = lum_test::TestServerPath(TestServerFileName(kind)).string();
    auto& server = servers[kind == TestServerKind::kEvent ? 0 : 1];
    server = std::make_unique<TestServer>(path);
    for (int i = 0; i < count; ++i) {
      const auto index = static_cast<std::uint8_t>(i);
      if (FAILED(RegisterTestClass(kind, index, path.c_str()))) {
        throw std::runtime_error("cannot register " + TestClassName(kind, index));
      }
      server->Configure(index, Behaviour(kind, options.rateScale));
      plan.plugins.push_back({kind, index});
    }
  }
  const auto outcome = recording_driver::Record(plan, folder.Path());
  const long peakKb = PeakResidentKb();
  std::cout << "wait " << (outcome.waitComplete ? "complete" : "limit") << "\n"
            << "seconds " << options.seconds << "\n"
            << "peak_rss_kb " << peakKb << std::endl;
  for (const PluginOutcome& plugin : outcome.plugins) {
    const bool events = plugin.plugin.kind == TestServerKind::kEvent;
    Report(plugin, servers[events ? 0 : 1]->Delivered(plugin.plugin.index));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Soak(Parse(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 2;
  }
}
