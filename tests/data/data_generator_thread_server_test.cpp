// A whole recording against the real test data server, created through the class registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "data/data_generator_thread.h"
#include "host/physfile/physfile_reader.h"
#include "plugins/test_server_control.h"
#include "registry/service.h"
#include "support/com_scope.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"

namespace {

// The product's 300 ms tick made short, so the recording takes a fraction of a second.
class QuickThread : public KACPlgExternalDataGeneratorThread {
 public:
  using KACPlgExternalDataGeneratorThread::KACPlgExternalDataGeneratorThread;
  using KACPlgExternalDataGeneratorThread::SetPollInterval;
};

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records with the test data server, configured by behaviour, until it has delivered that
// many samples, and gives the saved files in channel order.
class DataThreadWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(com.Result(), S_OK);
    server.Reset();
    ASSERT_EQ(CoRegisterServer(serverPath.c_str()), S_OK);
  }
  void TearDown() override { EXPECT_EQ(server.LiveObjects(), 0); }

  std::vector<std::shared_ptr<KCPhyPhysfile>> Record(const char* behaviour, int delivered) {
    server.Configure(0, behaviour);
    const KCGenGUID clsid(TestClassId(TestServerKind::kData, 0));
    auto plugin = KACPlgService().GetExternalDataGeneratorThread(clsid);
    EXPECT_TRUE(plugin->IsValid());
    QuickThread thread(plugin, clsid, u"Test Data Server", data.Path().u16string(),
                       pluginBase.Path().u16string(), nullptr);
    thread.SetPollInterval(10);
    start = KCGenTime::Now();
    std::vector<std::shared_ptr<KCPhyPhysfile>> files;
    EXPECT_TRUE(thread.New());
    EXPECT_TRUE(thread.PreStart());
    EXPECT_TRUE(thread.Start(start));
    EXPECT_TRUE(thread.PostStart());
    EXPECT_TRUE(WaitUntil([&] { return server.Delivered(0) >= delivered; }));
    EXPECT_TRUE(thread.PreStop());
    EXPECT_TRUE(thread.Stop(KCGenTime::Now()));
    EXPECT_TRUE(WaitUntil([&] { return thread.IsTransferComplete(); }));
    thread.SaveDataFiles();  // as the controller's finishing thread does; saves nothing twice
    thread.GetPhysFiles(&files);
    EXPECT_TRUE(thread.PostStop());
    EXPECT_TRUE(thread.PreClose());
    EXPECT_TRUE(thread.Close());
    return files;
  }

  lum_test::TempRegistry registry;
  lum_test::ComScope com;
  lum_test::TempDir data;
  lum_test::TempDir pluginBase;
  const std::string serverPath =
      lum_test::TestServerPath(TestServerFileName(TestServerKind::kData)).string();
  TestServer server{serverPath};
  KCGenTime start;
};

TEST_F(DataThreadWithServer, RecordsEveryChannelWithItsGapsIntoSavedFiles) {
  // Channel 1 skips 100 ms to 300 ms: samples 10 to 29 of its 100 Hz. Past the gap on both
  // channels: 40 of channel 1 and 20 of channel 2 at least.
  const auto files = Record("channel=1|100|A|B|C;channel=2|50|X|Y|Z;gap=1:100000:300000", 60);
  ASSERT_EQ(files.size(), 2u);

  const struct {
    const char* name;
    double rate;
    std::u16string texts[3];
    std::int64_t gapFrom, gapTo;  // sample positions without a value
  } expected[] = {{"Test Data Server c1.pbi", 100.0, {u"A", u"B", u"C"}, 10, 30},
                  {"Test Data Server c2.pbi", 50.0, {u"X", u"Y", u"Z"}, 0, 0}};
  for (std::size_t f = 0; f < files.size(); ++f) {
    const auto& e = expected[f];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(files[f]->GetPath(), data.Path() / e.name);
    KCPhyPhysfileReader reader;
    ASSERT_TRUE(reader.Load(files[f]->GetPath()));
    EXPECT_TRUE(reader.IsFinished());
    EXPECT_EQ(reader.GetSampleRate(), e.rate);
    for (int field = 0; field < KCPhyPhysfile::kFieldCount; ++field) {
      EXPECT_EQ(reader.GetField(static_cast<KCPhyPhysfile::EPredefinedField>(field)),
                e.texts[field]);
    }
    EXPECT_EQ(reader.GetStartDateTime(), start);
    const std::int64_t n = reader.GetNrOfSamples();
    EXPECT_GE(n, e.gapTo + 10);
    // n intervals of 1 / rate seconds, truncated to whole microseconds.
    EXPECT_NEAR(static_cast<double>((reader.GetEndDateTime() - start).GetMicroseconds()),
                static_cast<double>(n) * 1e6 / e.rate, 1.0);
    // The server's sample k has the value k and lies at k / rate: position k in the file.
    for (std::int64_t k = 0; k < n; ++k) {
      const KCPhysfileSample& sample = reader.GetSamples()[static_cast<std::size_t>(k)];
      const bool inGap = e.gapFrom <= k && k < e.gapTo;
      ASSERT_EQ(sample.HasValue(), !inGap) << "position " << k;
      if (!inGap) {
        ASSERT_EQ(sample.GetValue(), static_cast<double>(k)) << "position " << k;
      }
    }
  }
}

// The server's sample k has the value k; false at the first position that holds another.
bool HoldsItsPositions(const KCPhyPhysfileReader& reader) {
  const std::vector<KCPhysfileSample>& samples = reader.GetSamples();
  for (std::size_t k = 0; k < samples.size(); ++k) {
    if (samples[k].GetValue() != static_cast<double>(k)) return false;
  }
  return true;
}

// Channel 1's clock jumps 10^9 us ahead at 100 ms: nothing is written for the jump, neither
// value-less samples nor the jumped ones, and channel 2 is recorded whole.
TEST_F(DataThreadWithServer, AClockThatJumpsAheadWritesNothingForTheJump) {
  const auto files = Record("channel=1|100|A|B|C;channel=2|100|X|Y|Z;jump=1:100000:1000000000", 60);
  ASSERT_EQ(files.size(), 2u);
  KCPhyPhysfileReader jumped;
  ASSERT_TRUE(jumped.Load(files[0]->GetPath()));
  EXPECT_TRUE(jumped.IsFinished());
  EXPECT_EQ(jumped.GetNrOfSamples(), 10);
  EXPECT_TRUE(HoldsItsPositions(jumped));
  KCPhyPhysfileReader steady;
  ASSERT_TRUE(steady.Load(files[1]->GetPath()));
  EXPECT_TRUE(steady.IsFinished());
  EXPECT_GE(steady.GetNrOfSamples(), 30);
  EXPECT_TRUE(HoldsItsPositions(steady));
}

}  // namespace
