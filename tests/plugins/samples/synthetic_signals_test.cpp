/*
 * Runs the signal generator plug-in through its COM interface and checks the waveform functions on
 * their own. The fixture creates a new plug-in for each test; settings reach it through
 * signals.json in the fixture's data folder, so a test writes that file first and then calls Load.
 * Recording tests speed time up with time_scale, call Start and Stop with wall times, and poll
 * until a reply says complete. The samples are then split by channel and compared with times and
 * values computed here. Sample times are microseconds of recording time, while Start and Stop take
 * wall time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "plugins/samples/sample_plugins.h"
#include "plugins/synthetic_signals/waveforms.h"

namespace lum_test {
namespace {

using Json = nlohmann::json;
using lum_samples::SignalKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// At 20, a recording of 2 s passes in 100 ms of wall time. Divide a recording time by this before
// adding it to a wall time.
constexpr double kFast = 20;  // recording time per wall time
constexpr std::int64_t kSecond = 1'000'000;

const std::vector<Channel> kDefaultChannels = {{1, 256, u"ECG", u"mV", u"Lead II"},
                                               {2, 32, u"EDA", u"uS", u""},
                                               {3, 25, u"Resp", u"a.u.", u""}};
// Keyed by channel id, so the ids must match those in kDefaultChannels; the value check looks up
// each channel's waveform here.
const std::map<LONG, SignalKind> kDefaultKinds = {
    {1, SignalKind::kHeart}, {2, SignalKind::kSkinConductance}, {3, SignalKind::kRespiration}};

// Sample k of a channel lies at floor(k * 1e6 / rate) microseconds.
std::int64_t TimeOfSample(std::int64_t k, double rate) {
  // At 256 Hz sample 1 falls at 3906.25 and becomes 3906, while sample 256 falls exactly on
  // 1000000.
  return static_cast<std::int64_t>(std::floor(static_cast<double>(k) * 1e6 / rate));
}

// Keeps the order of arrival within a channel. A channel without samples gets no entry, so at()
// throws for it.
std::map<LONG, std::vector<Sample>> ByChannel(const std::vector<Sample>& samples) {
  std::map<LONG, std::vector<Sample>> channels;
  for (const Sample& sample : samples) channels[sample.channel].push_back(sample);
  return channels;
}

class SyntheticSignalsTest : public SamplePluginTest {
 protected:
  void SetUp() override {
    SamplePluginTest::SetUp();
    plugin_ = Create<IExternalDataGenerator>(CLSID_SyntheticSignals, IID_IExternalDataGenerator);
    ASSERT_TRUE(plugin_);
  }

  void WriteSettings(const Json& settings) const {
    data_.WriteFile("signals.json", settings.dump());
  }
  // The plug-in itself writes the defaults, so the file is also in place for a later Load.
  Json DefaultSettings() {
    EXPECT_EQ(Save(plugin_.Get()), S_OK);
    return Json::parse(std::ifstream(data_.Path() / "signals.json"));
  }
  void LoadFastDefaults() {
    Json settings = DefaultSettings();
    settings["time_scale"] = kFast;
    WriteSettings(settings);
    ASSERT_EQ(Load(plugin_.Get()), S_OK);
  }

  struct Recorded {
    std::vector<Sample> samples;
    std::vector<std::size_t> countsAfterStop;  // per poll, up to the one that completed
  };

  // A recording that stops at the given recording time; polls until completion.
  Recorded RecordUntil(std::int64_t stopTime, double timeScale) {
    // Stop is called straight after Start with a time still ahead: a stopTime of 2000000 at scale
    // 20 gives start + 100000. Every poll therefore comes after the Stop call, though the first
    // ones may come before the stop time itself.
    Recorded recorded;
    const std::int64_t start = WallNow();
    // EXPECT rather than ASSERT, because an ASSERT can only return from a void function.
    EXPECT_EQ(plugin_->Start(DateTimeAt(start)), S_OK);
    EXPECT_EQ(plugin_->Stop(DateTimeAt(start + std::llround(stopTime / timeScale))), S_OK);
    for (int poll = 0; poll < 20; ++poll) {
      const Poll<Sample> got = PollData(plugin_.Get());
      EXPECT_EQ(got.result, S_OK);
      recorded.samples.insert(recorded.samples.end(), got.records.begin(), got.records.end());
      recorded.countsAfterStop.push_back(got.records.size());
      if (got.complete) return recorded;
    }
    ADD_FAILURE() << "no completion after 20 polls";
    return recorded;
  }

  ComPtr<IExternalDataGenerator> plugin_;
};

TEST_F(SyntheticSignalsTest, GivesItsConfiguredChannels) {
  EXPECT_EQ(ReadChannels(plugin_.Get()).records, kDefaultChannels) << "before any settings";
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  EXPECT_EQ(ReadChannels(plugin_.Get()).records, kDefaultChannels);

  // The second channel has a negative id and the first a fractional rate; both are valid. Texts
  // left out of the file come back empty, and the order of the file is kept.
  WriteSettings({{"channels",
                  {{{"id", 7}, {"kind", "respiration"}, {"rate", 10.5}, {"first", "Belt"}},
                   {{"id", -2}, {"kind", "heart"}, {"rate", 500}, {"third", "Lead I"}}}}});
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  const Poll<Channel> channels = ReadChannels(plugin_.Get());
  EXPECT_EQ(channels.result, S_OK);
  EXPECT_THAT(channels.records, ElementsAre(Channel{7, 10.5, u"Belt", u"", u""},
                                            Channel{-2, 500, u"", u"", u"Lead I"}));
  EXPECT_EQ(ReadChannels(plugin_.Get()).records, channels.records) << "whenever asked";
  EXPECT_EQ(Status(plugin_.Get()), kPlgStatusReady);
}

TEST_F(SyntheticSignalsTest, DefaultSettingsAreTheDocumentedOnes) {
  const Json settings = DefaultSettings();
  EXPECT_EQ(settings.at("dropout"), (Json{{"channel", 1}, {"from_ms", 1200}, {"to_ms", 1500}}));
  EXPECT_EQ(settings.at("tail_ms"), 600);
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  EXPECT_EQ(ReadChannels(plugin_.Get()).records, kDefaultChannels) << "the file gives the channels";
}

TEST_F(SyntheticSignalsTest, RefusesSettingsThatDoNotParseAndKeepsItsChannels) {
  // In order: not an object, no channels, no rate, an unknown kind, a zero rate, a repeated id, a
  // fractional id, a negative tail, a dropout that ends before it begins, and a dropout without
  // bounds.
  const std::string bad[] = {
      "[]",
      R"({"channels": []})",
      R"({"channels": [{"id": 1, "kind": "heart"}]})",
      R"({"channels": [{"id": 1, "kind": "pulse", "rate": 10}]})",
      R"({"channels": [{"id": 1, "kind": "heart", "rate": 0}]})",
      R"({"channels": [{"id": 1, "kind": "heart", "rate": 10}, {"id": 1, "kind": "heart", "rate": 5}]})",
      R"({"channels": [{"id": 1.5, "kind": "heart", "rate": 10}]})",
      R"({"channels": [{"id": 1, "kind": "heart", "rate": 10}], "tail_ms": -1})",
      R"({"channels": [{"id": 1, "kind": "heart", "rate": 10}], "dropout": {"channel": 1, "from_ms": 5, "to_ms": 4}})",
      R"({"channels": [{"id": 1, "kind": "heart", "rate": 10}], "dropout": {"channel": 1}})",
  };
  for (const std::string& contents : bad) {
    data_.WriteFile("signals.json", contents);
    EXPECT_TRUE(FAILED(Load(plugin_.Get()))) << contents;
    // No Load has succeeded on this object yet, so the channels it must keep are those it was
    // created with.
    EXPECT_EQ(ReadChannels(plugin_.Get()).records, kDefaultChannels) << contents;
  }
}

TEST_F(SyntheticSignalsTest, DeliversNothingBeforeStart) {
  LoadFastDefaults();
  ASSERT_EQ(plugin_->Notify(kPlgNotifyPreStart), S_OK);
  const Poll<Sample> poll = PollData(plugin_.Get());
  EXPECT_EQ(poll.result, S_OK);
  EXPECT_THAT(poll.records, IsEmpty());
  EXPECT_FALSE(poll.complete);
}

// Half open: a sample at 1200000 is dropped and one at 1500000 is delivered. The bounds repeat the
// default dropout settings in microseconds.
bool InDefaultDropout(LONG channel, std::int64_t time) {
  return channel == 1 && time >= 1'200'000 && time < 1'500'000;
}

TEST_F(SyntheticSignalsTest, SamplesLieOnTheirChannelsGridUpToTheStop) {
  LoadFastDefaults();
  const std::int64_t stop = 2 * kSecond;
  const auto channels = ByChannel(RecordUntil(stop, kFast).samples);
  // Checked before the lookups with at() below, since a silent channel would be absent from the
  // map.
  ASSERT_EQ(channels.size(), kDefaultChannels.size());
  for (const Channel& channel : kDefaultChannels) {
    std::vector<std::int64_t> expected;
    // The stop is exclusive: at 256 Hz sample 512 lies exactly on 2000000 and is not expected.
    // Samples 308 to 383 fall in the dropout, which leaves 436 of 512 on channel 1.
    for (std::int64_t k = 0; TimeOfSample(k, channel.rate) < stop; ++k) {
      const std::int64_t time = TimeOfSample(k, channel.rate);
      if (!InDefaultDropout(channel.id, time)) expected.push_back(time);
    }
    std::vector<std::int64_t> times;
    for (const Sample& sample : channels.at(channel.id)) {
      times.push_back(sample.time);
      // Exact equality holds only if the plug-in evaluates the waveform at the floored time it
      // reports, not at the unrounded k / rate.
      EXPECT_EQ(sample.value, lum_samples::SignalValue(kDefaultKinds.at(channel.id), sample.time))
          << "channel " << channel.id << " at " << sample.time;
    }
    // Comparing whole lists also catches repeated, missing and misordered samples.
    EXPECT_EQ(times, expected) << "channel " << channel.id;
  }
}

struct Gap {
  std::int64_t from = 0;  // the last sample before it
  std::int64_t to = 0;    // the first sample after it
};

// Needs samples in time order. Fewer than two give a gap of zero width, and of equal gaps the
// first is kept.
Gap WidestGap(const std::vector<Sample>& samples) {
  Gap widest;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].time - samples[i - 1].time > widest.to - widest.from) {
      widest = {samples[i - 1].time, samples[i].time};
    }
  }
  return widest;
}

TEST_F(SyntheticSignalsTest, DropoutLeavesAGapOnItsChannelOnly) {
  LoadFastDefaults();
  const auto channels = ByChannel(RecordUntil(2 * kSecond, kFast).samples);
  for (const Channel& channel : kDefaultChannels) {
    // Rounded up because floored times may lie 3906 or 3907 apart at 256 Hz.
    const auto interval = static_cast<std::int64_t>(std::ceil(1e6 / channel.rate));
    const Gap gap = WidestGap(channels.at(channel.id));
    // With the defaults the gap runs from sample 307 at 1199218 to sample 384 at 1500000, so each
    // edge lies within one interval of the dropout's bounds.
    if (channel.id == 1) {
      EXPECT_LT(gap.from, 1'200'000);
      EXPECT_GE(gap.from + interval, 1'200'000);
      EXPECT_GE(gap.to, 1'500'000);
      EXPECT_LT(gap.to, 1'500'000 + interval);
    } else {
      EXPECT_LE(gap.to - gap.from, interval) << "channel " << channel.id;
    }
  }
}

TEST_F(SyntheticSignalsTest, DeliversTheTailOverPollsAfterStopThenCompletes) {
  LoadFastDefaults();
  const Recorded recorded = RecordUntil(3 * kSecond, kFast);
  const auto& counts = recorded.countsAfterStop;
  ASSERT_GE(counts.size(), 2u);
  EXPECT_GE(std::count_if(counts.begin(), counts.end(), [](std::size_t n) { return n > 0; }), 2)
      << "the tail comes over more than one poll";
  for (int poll = 0; poll < 2; ++poll) {
    const Poll<Sample> after = PollData(plugin_.Get());
    EXPECT_THAT(after.records, IsEmpty());
    EXPECT_TRUE(after.complete) << "and it stays complete";
  }
}

TEST_F(SyntheticSignalsTest, HoldsBackTheTailWhileRecording) {
  LoadFastDefaults();
  // Taken before Start, so the wall time measured here is never shorter than the plug-in's own and
  // the bound below cannot fail through a slow call.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(plugin_->Start(DateTimeAt(WallNow())), S_OK);
  std::size_t delivered = 0;
  ASSERT_TRUE(Eventually([&] {
    const Poll<Sample> poll = PollData(plugin_.Get());
    const std::chrono::duration<double, std::micro> wall =
        std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(poll.complete);
    for (const Sample& sample : poll.records) {
      // 600000 is the default tail_ms in microseconds. After 100 ms of wall time the recording is
      // at 2000000, and nothing later than 1400000 may be out.
      EXPECT_LE(sample.time, wall.count() * kFast - 600'000) << "younger than the tail";
    }
    delivered += poll.records.size();
    return delivered > 256;
  }));
}

TEST_F(SyntheticSignalsTest, CompletesARecordingThatNeverStarted) {
  // No settings file was written by this test; Load must still succeed.
  ASSERT_EQ(Load(plugin_.Get()), S_OK);
  ASSERT_EQ(plugin_->Stop(DateTimeAt(WallNow())), S_OK);
  bool complete = false;
  for (int poll = 0; poll < 5 && !complete; ++poll) {
    const Poll<Sample> got = PollData(plugin_.Get());
    EXPECT_THAT(got.records, IsEmpty());
    complete = got.complete;
  }
  EXPECT_TRUE(complete);
}

TEST_F(SyntheticSignalsTest, AnswersBothThreadsOfARecording) {
  LoadFastDefaults();
  const std::int64_t start = WallNow();
  ASSERT_EQ(plugin_->Start(DateTimeAt(start)), S_OK);
  // Only the worker touches this until join(), which makes the final value visible to the main
  // thread without a lock.
  std::size_t delivered = 0;
  std::thread worker([&] {
    // COM is initialised per thread, so the worker needs its own scope.
    ComScope com;
    EXPECT_TRUE(Eventually([&] {
      const Poll<Sample> poll = PollData(plugin_.Get());
      delivered += poll.records.size();
      return poll.complete;
    }));
  });
  for (const LONG code : {kPlgNotifyPostStart, kPlgNotifyPreStop, kPlgNotifyStop}) {
    EXPECT_EQ(plugin_->Notify(code), S_OK);
    EXPECT_EQ(ReadChannels(plugin_.Get()).records, kDefaultChannels);
  }
  // One second of recording time.
  EXPECT_EQ(plugin_->Stop(DateTimeAt(start + std::llround(kSecond / kFast))), S_OK);
  worker.join();
  // One second of each default channel, 313 samples in all. The stop comes before the dropout at
  // 1.2 s, so nothing is missing.
  EXPECT_EQ(delivered, 256u + 32 + 25);
}

// The waveforms themselves, over one minute.
std::vector<double> Minute(double (*signal)(double), double rate) {
  // The signal takes seconds; rate is a double, so k / rate keeps its fraction. At 256 Hz this
  // gives 15360 values.
  std::vector<double> values;
  for (int k = 0; k < 60 * rate; ++k) values.push_back(signal(k / rate));
  return values;
}

// Counts a rise once, however long the signal stays up: 0.1, 0.7, 0.8, 0.2, 0.6 crosses 0.6 twice.
// A signal that begins above the level adds nothing until it has fallen below.
int UpwardCrossings(const std::vector<double>& values, double level) {
  int crossings = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    crossings += values[i - 1] < level && values[i] >= level ? 1 : 0;
  }
  return crossings;
}

TEST(Waveforms, HeartBeatsSeventyTimesAMinuteWithAnRPeakNearOneMillivolt) {
  const auto heart = Minute(lum_samples::HeartSignal, 256);
  // Counts beats only as long as a single wave of each beat reaches 0.6. The tolerance of 1 allows
  // for a beat cut off at either end of the minute.
  EXPECT_NEAR(UpwardCrossings(heart, 0.6), 70, 1);
  EXPECT_NEAR(*std::max_element(heart.begin(), heart.end()), 1.1, 0.2);
  EXPECT_GT(*std::min_element(heart.begin(), heart.end()), -0.5);
}

TEST(Waveforms, BreathingFifteenTimesAMinute) {
  const auto breath = Minute(lum_samples::RespirationSignal, 25);
  EXPECT_NEAR(UpwardCrossings(breath, 0.2), 15, 1);
}

TEST(Waveforms, SkinConductanceDriftsWithResponses) {
  const auto skin = Minute(lum_samples::SkinConductanceSignal, 32);
  EXPECT_GT(*std::min_element(skin.begin(), skin.end()), 1.0);
  EXPECT_LT(*std::max_element(skin.begin(), skin.end()), 4.0);
  EXPECT_GT(lum_samples::SkinConductanceSignal(2.5), lum_samples::SkinConductanceSignal(0.5) + 0.1)
      << "a response early in the recording";
}

}  // namespace
}  // namespace lum_test
