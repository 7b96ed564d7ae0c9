// Soak: eight event generators and eight data generators of the test servers at high rates,
// each recording in a process of its own (soak_recording): every event and sample a plug-in
// reports having delivered is in the files, and the data path's peak memory does not grow with
// the length of the recording. Event records stay in memory until PostStop by design, so the
// memory is compared on recordings of the data generators alone.
//
// LUM_SOAK_SECONDS sets the length (default 3; the memory test also records twice as long) and
// LUM_SOAK_RATE_SCALE the rates (default 1, which the sanitizer builds keep up with as well);
// scripts/soak runs long ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_command.h"

namespace {

#ifdef LUM_SOAK_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kGenerators = 8;

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::stod(text) : fallback;
}

double Seconds() { return EnvNumber("LUM_SOAK_SECONDS", 3); }
double RateScale() { return EnvNumber("LUM_SOAK_RATE_SCALE", 1); }

struct PluginCounts {
  std::string kind;
  int index = 0;
  long long delivered = 0;
  long long found = 0;
  long long valueless = 0;
  bool readable = false;
};

struct SoakFigures {
  std::vector<PluginCounts> plugins;
  std::string wait;
  long peakKb = 0;
  long long Total(const std::string& kind) const {
    long long total = 0;
    for (const auto& plugin : plugins) total += plugin.kind == kind ? plugin.delivered : 0;
    return total;
  }
};

SoakFigures Parse(const std::string& output) {
  SoakFigures figures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "wait") words >> figures.wait;
    if (key == "peak_rss_kb") words >> figures.peakKb;
    if (key != "events" && key != "data") continue;
    PluginCounts plugin{key};
    std::string label;
    words >> plugin.index >> label >> plugin.delivered >> label >> plugin.found;
    if (key == "data") words >> label >> plugin.valueless;
    words >> label >> plugin.readable;
    figures.plugins.push_back(plugin);
  }
  return figures;
}

SoakFigures Soak(double seconds, int eventGenerators, int dataGenerators) {
  const std::string command = lum_test::Quote(lum_test::BinaryPath("soak_recording").string()) +
                              " " + std::to_string(seconds) + " " +
                              std::to_string(eventGenerators) + " " +
                              std::to_string(dataGenerators) + " " + std::to_string(RateScale());
  const lum_test::CommandResult result = lum_test::Run(command);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const SoakFigures figures = Parse(result.output);
  std::cout << "soak " << seconds << " s: " << figures.Total("events") << " events, "
            << figures.Total("data") << " samples, peak " << figures.peakKb << " kB\n";
  return figures;
}

void ExpectEverythingInTheFiles(const SoakFigures& figures, std::size_t plugins) {
  EXPECT_EQ(figures.wait, "complete");
  EXPECT_GT(figures.peakKb, 0);
  ASSERT_EQ(figures.plugins.size(), plugins);
  for (const PluginCounts& plugin : figures.plugins) {
    SCOPED_TRACE(plugin.kind + " generator " + std::to_string(plugin.index));
    EXPECT_TRUE(plugin.readable);
    EXPECT_GT(plugin.delivered, 0);
    EXPECT_EQ(plugin.found, plugin.delivered);
    // Samples come one interval apart, so nothing is missing in between.
    EXPECT_EQ(plugin.valueless, 0);
  }
}

TEST(SoakTest, EveryDeliveredEventAndSampleIsInTheFiles) {
  const SoakFigures figures = Soak(Seconds(), kGenerators, kGenerators);
  ExpectEverythingInTheFiles(figures, 2 * kGenerators);
}

TEST(SoakTest, DataPathPeakMemoryDoesNotGrowWithTheLength) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's allocator holds freed memory and shadow memory of its own, "
                    "so resident memory does not measure the recording";
  }
  const SoakFigures shorter = Soak(Seconds(), 0, kGenerators);
  const SoakFigures longer = Soak(2 * Seconds(), 0, kGenerators);
  ExpectEverythingInTheFiles(shorter, kGenerators);
  ExpectEverythingInTheFiles(longer, kGenerators);
  // Twice the samples; were they kept, the longer recording would need at least 8 bytes more
  // for each extra sample. The margin is far below that and above the noise of batch sizes.
  const long long extraSamples = longer.Total("data") - shorter.Total("data");
  const long marginKb = 4096 + shorter.peakKb / 10;
  EXPECT_GT(extraSamples * 8 / 1024, marginKb) << "the recordings are too short to tell";
  EXPECT_LE(longer.peakKb, shorter.peakKb + marginKb);
}

}  // namespace
