// Recordings with known faults, made by the test servers: the quality that the recorder leaves in
// recording.json and the one `lumplg quality --json` works out from the files name each fault,
// its cause and its duration, and the command's exit status says that something was lost; and
// the figures of a clock on another machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/lumplg_fixture.h"

namespace {

namespace fs = std::filesystem;
using lum_test::Background;
using lum_test::Quote;
using lum_test::ReadText;
using nlohmann::json;
using ::testing::HasSubstr;

struct ExpectedGap {
  const char* cause;
  const char* text;  // within the gap's text
  double start;      // seconds, within kTolerance
  double duration;
};

struct FaultRow {
  const char* what;
  const char* plugin;  // the ProgID recorded
  const char* behaviour;
  const char* options;
  const char* line;     // "channels" or "event_generators": the first of them is checked
  const char* verdict;  // of the line
  const char* fault;    // within the line as JSON
  std::optional<ExpectedGap> gap;
};

// Stops and restarts come at a fetch's tick (300 ms), and an outage is noted within a tick.
constexpr double kTolerance = 0.35;

const FaultRow kRows[] = {
    {"skips 2 s", "Tests.DataServer", "channel=1|1000|Skips|mV|;gap=1:500000:2500000", "",
     "channels", "gaps", R"("gap_count":1)",
     ExpectedGap{"times jumped", "the plug-in's times jumped", 0.5, 2.0}},
    {"rate 1 % slow", "Tests.DataServer", "channel=1|1000|Slow|mV|;pace=1:0.99", "", "channels",
     // The figure itself moves by a few tenths under load, with the polls' timing.
     "gaps", "% below its nominal 1000 Hz: its time line ends", std::nullopt},
    {"crash restarted", "Tests.DataServer",
     "channel=1|1000|Crashes|mV|;faults_after_us=1000000;segfault=GetData",
     "--isolate --restart --wait-limit 60", "channels", "gaps", "SIGSEGV",
     ExpectedGap{"restart", "outage: killed by signal 11 (SIGSEGV) in GetData; restarted", 1.0,
                 -1}},
    {"too far ahead", "Tests.DataServer", "channel=1|1000|Ahead|mV|;jump=1:1000000:60000000", "",
     "channels", "lost", "too far ahead of the clock",
     ExpectedGap{"samples dropped", "samples dropped: too far ahead of the clock", 1.0, 2.0}},
    {"unknown element", "Tests.EventServer", "event=500000|0|Unheard of||Subject A||", "",
     "event_generators", "whole", R"("unknown_elements":1)", std::nullopt},
};

class LumplgQualityTest : public lum_test::LumplgTest {
 protected:
  std::string Record(const FaultRow& row, const fs::path& folder) const {
    return "env LUM_TEST_SERVER_BEHAVIOUR=" + Quote(std::string(row.plugin) + "=" + row.behaviour) +
           " " +
           Lumplg(std::string("record --seconds 3 --plugin ") + row.plugin + " --coding-scheme " +
                  Quote(CodingScheme().string()) + " --out " + Quote(folder.string()) + " " +
                  row.options);
  }

  static void ExpectFaultNamed(const FaultRow& row, const json& quality) {
    ASSERT_TRUE(quality.is_object()) << quality;
    ASSERT_FALSE(quality[row.line].empty()) << quality;
    const json& line = quality[row.line][0];
    EXPECT_EQ(line["verdict"], row.verdict) << line;
    EXPECT_THAT(line.dump(), HasSubstr(row.fault));
    if (!row.gap) return;
    const json* found = nullptr;
    for (const json& gap : line["gaps"]) {
      if (gap["cause"] == row.gap->cause && found == nullptr) found = &gap;
    }
    ASSERT_NE(found, nullptr) << line;
    EXPECT_THAT((*found)["text"].get<std::string>(), HasSubstr(row.gap->text));
    EXPECT_NEAR((*found)["start"].get<double>(), row.gap->start, kTolerance) << *found;
    const double duration = (*found)["duration"].get<double>();
    if (row.gap->duration >= 0) {
      EXPECT_NEAR(duration, row.gap->duration, kTolerance) << *found;
    } else {
      EXPECT_GT(duration, 0.0) << "to the restart: " << *found;
    }
  }
};

// The rows record side by side: most of a recording is waiting.
TEST_F(LumplgQualityTest, EachFaultIsNamedWithItsCauseAndDuration) {
  Register("libtest_data_server.so");
  Register("libtest_event_server.so");
  std::vector<std::unique_ptr<Background>> recordings;
  for (const FaultRow& row : kRows) {
    const fs::path folder = dir.Path() / row.what;
    recordings.push_back(std::make_unique<Background>(
        Record(row, folder), dir.Path() / (std::string(row.what) + ".txt")));
  }
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const FaultRow& row = kRows[i];
    SCOPED_TRACE(row.what);
    const int exitCode = recordings[i]->WaitForExit(std::chrono::seconds(60));
    ASSERT_NE(exitCode, -1) << recordings[i]->Output();
    const fs::path folder = dir.Path() / row.what;
    const json report = json::parse(ReadText(folder / "recording.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << recordings[i]->Output();
    ExpectFaultNamed(row, report["quality"]);

    const auto computed = lum_test::Run(Lumplg("quality --json " + Quote(folder.string())));
    EXPECT_EQ(computed.exitCode, std::string(row.verdict) == "whole" ? 0 : 3) << computed.output;
    ExpectFaultNamed(row, json::parse(computed.output, nullptr, false));
  }
}

// A recording of a plug-in on another machine that its recorder left unfinished: recover keeps
// the measurements of that machine's clock, and the quality, worked out again, gives their
// figures.
TEST_F(LumplgQualityTest, RecoverKeepsTheClockMeasurementsAndTheQualityTellsThem) {
  Register("libtest_data_server.so");
  const auto recorded = lum_test::Run(
      Lumplg("record --seconds 0.5 --plugin Tests.DataServer --out " + Quote(out.string())));
  ASSERT_EQ(recorded.exitCode, 0) << recorded.output;
  json report = json::parse(ReadText(out / "recording.json"));
  const std::int64_t start = report["start_us"];
  const auto measurement = [&](std::int64_t at, std::int64_t offset, std::int64_t applied,
                               std::int64_t roundTrip) {
    return json{{"time_us", start + at},
                {"offset_us", offset},
                {"applied_us", applied},
                {"round_trip_us", roundTrip}};
  };
  report["clocks"] = json::array(
      {{{"plugin", "Test Data Server"},
        {"clsid", report["plugins"][0]["clsid"]},
        {"address", "192.0.2.7:7300"},
        {"measurements",
         json::array({measurement(0, 2000, 1000, 300), measurement(400000, 2200, 2000, 500)})}}});
  report["state"] = "recording";
  report.erase("quality");
  std::ofstream(out / "recording.json") << report.dump();

  const auto recovered = lum_test::Run(Lumplg("recover " + Quote(out.string())));
  ASSERT_EQ(recovered.exitCode, 0) << recovered.output;

  const json kept = json::parse(ReadText(out / "recording.json"));
  EXPECT_EQ(kept["state"], "recovered");
  EXPECT_EQ(kept["clocks"], report["clocks"]);
  ASSERT_EQ(kept["quality"]["clocks"].size(), 1u) << kept["quality"];
  const json& clock = kept["quality"]["clocks"][0];
  EXPECT_EQ(clock["measurements"], 2);
  EXPECT_NEAR(clock["drift_ppm"].get<double>(), 500, 1e-6) << "200 us in 0.4 s";
  const auto table = lum_test::Run(Lumplg("quality " + Quote(out.string())));
  EXPECT_THAT(table.output,
              HasSubstr("Test Data Server at 192.0.2.7:7300: offset 2.200 ms (the last of 2 "
                        "measurements), drift 500.000 ppm, largest round trip 0.500 ms; its "
                        "times were off by at most 1.000 ms"));
}

}  // namespace
