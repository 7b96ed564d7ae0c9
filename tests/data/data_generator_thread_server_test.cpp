// A whole recording against the real test data server, created through the class registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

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

TEST(DataThreadWithServer, RecordsEveryChannelWithItsGapsIntoSavedFiles) {
  lum_test::TempRegistry registry;
  lum_test::ComScope com;
  ASSERT_EQ(com.Result(), S_OK);
  lum_test::TempDir data;
  lum_test::TempDir pluginBase;
  const std::string serverPath =
      lum_test::TestServerPath(TestServerFileName(TestServerKind::kData)).string();
  TestServer server(serverPath);
  server.Reset();
  // Channel 1 skips 100 ms to 300 ms: samples 10 to 29 of its 100 Hz.
  server.Configure(0, "channel=1|100|A|B|C;channel=2|50|X|Y|Z;gap=1:100000:300000");
  ASSERT_EQ(CoRegisterServer(serverPath.c_str()), S_OK);

  const KCGenGUID clsid(TestClassId(TestServerKind::kData, 0));
  auto plugin = KACPlgService().GetExternalDataGeneratorThread(clsid);
  ASSERT_TRUE(plugin->IsValid());
  {
    QuickThread thread(plugin, clsid, u"Test Data Server", data.Path().u16string(),
                       pluginBase.Path().u16string(), nullptr);
    thread.SetPollInterval(10);
    const KCGenTime start = KCGenTime::Now();
    ASSERT_TRUE(thread.New());
    ASSERT_TRUE(thread.PreStart());
    ASSERT_TRUE(thread.Start(start));
    ASSERT_TRUE(thread.PostStart());
    // Past the gap on both channels: 40 of channel 1 and 20 of channel 2 at least.
    ASSERT_TRUE(WaitUntil([&] { return server.Delivered(0) >= 60; }));
    ASSERT_TRUE(thread.PreStop());
    ASSERT_TRUE(thread.Stop(KCGenTime::Now()));
    ASSERT_TRUE(WaitUntil([&] { return thread.IsTransferComplete(); }));
    thread.SaveDataFiles();  // as the controller's finishing thread does; saves nothing twice
    std::vector<std::shared_ptr<KCPhyPhysfile>> files;
    thread.GetPhysFiles(&files);
    ASSERT_EQ(files.size(), 2u);
    ASSERT_TRUE(thread.PostStop());
    ASSERT_TRUE(thread.PreClose());
    ASSERT_TRUE(thread.Close());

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
  plugin.reset();
  EXPECT_EQ(server.LiveObjects(), 0);
}

}  // namespace
