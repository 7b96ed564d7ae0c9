// A whole recording with the real test event server, opened through the class registry, and
// the host's side played by the test thread: it answers element requests from its window.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "events/event_thread_probe.h"
#include "host/general/string_util.h"
#include "host/zrsfile/zrs_reader.h"
#include "plugins/test_server_control.h"
#include "registry/service.h"
#include "support/com_scope.h"
#include "support/sqlite_test_util.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"

namespace {

namespace fs = std::filesystem;
using events_test::LearningCodingScheme;

class EventRecordingTest : public testing::Test {
 protected:
  // The order matters: the class must be registered before the service can find it. The temporary
  // registry and the COM scope are members and so already stand when SetUp runs.
  void SetUp() override {
    const std::string serverPath =
        lum_test::TestServerPath(TestServerFileName(TestServerKind::kEvent)).string();
    ASSERT_EQ(CoRegisterServer(serverPath.c_str()), S_OK);
    server_ = std::make_unique<TestServer>(serverPath);
    server_->Reset();
    window_ = CreateMessageWindow();
  }
  void TearDown() override { DestroyWindow(window_); }

  // The host's message loop until the thread's transfer is complete, answering every element
  // request; false when the deadline passed first.
  bool ServeUntilComplete(KACPlgExternalEventGeneratorThread& thread,
                          LearningCodingScheme& scheme) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!thread.IsTransferComplete()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      MSG message{};
      // The short wait lets the loop look at IsTransferComplete and the deadline again even when
      // no message comes, as after the last answer.
      if (!events_test::WaitForMessage(window_, &message, std::chrono::milliseconds(20))) continue;
      // The thread id in wParam ties the request to this thread, and other messages are taken off
      // the queue and ignored.
      if (message.message == KACPlgExternalEventGeneratorThread::kElementRequestMessage &&
          message.wParam == thread.GetThreadId()) {
        ++requests_;
        scheme.Answer(thread);
      }
    }
    return true;
  }

  // A recording from start to start + length, its transfer served to the end; the event-data
  // file it wrote.
  fs::path Record(LearningCodingScheme& scheme, KCGenTime start, KCGenTimeDiff length) {
    const KCGenGUID clsid(TestClassId(TestServerKind::kEvent, 0));
    KACPlgService service;
    std::shared_ptr<KACPlgComWrapperEeg> plugin = service.GetExternalEventGeneratorThread(clsid);
    EXPECT_TRUE(plugin->IsValid());
    fs::create_directory(dir_.Path() / "temp");
    auto thread = std::make_unique<KACPlgExternalEventGeneratorThread>(
        plugin, clsid, u"Test Event Server", dir_.Path() / "temp", window_);
    EXPECT_TRUE(thread->New((dir_.Path() / "plugins").u16string()));
    EXPECT_TRUE(thread->PreStart());
    EXPECT_TRUE(thread->Start(start));
    EXPECT_TRUE(thread->PostStart());
    EXPECT_TRUE(thread->PreStop());
    EXPECT_TRUE(thread->Stop(start + length));
    EXPECT_TRUE(ServeUntilComplete(*thread, scheme));
    EXPECT_TRUE(thread->PostStop());
    EXPECT_TRUE(thread->PreClose());
    EXPECT_TRUE(thread->Close());
    return thread->GetPathZrs();
  }

  // Members are destroyed in reverse order, so the server control goes before the folder, the COM
  // scope and the registry it was set up in.
  lum_test::TempRegistry registry_;
  lum_test::ComScope com_;
  lum_test::TempDir dir_;
  std::unique_ptr<TestServer> server_;
  HWND window_ = nullptr;
  int requests_ = 0;
};

TEST_F(EventRecordingTest, EventsLandInTheFileInDeliveryOrder) {
  server_->Configure(0,
                     "event=0|0|Greet||Alice|first|Hand:0:0:left,Speed:1:2.5:\n"
                     "event=0|1|Leave||Bob|second|\n"
                     "event=0|2|Leave||Bob||Hand:0:0:right,Hand:0:0:left");
  LearningCodingScheme scheme;
  const KCGenTime start = KCGenTime::Now();
  const fs::path file = Record(scheme, start, KCGenTimeDiff(2'000'000));

  EXPECT_GE(requests_, 1);
  EXPECT_EQ(server_->LiveObjects(), 0) << "every reference to the plug-in was released";
  const std::int32_t greet = LearningCodingScheme::IdOf(scheme.firstNames, u"Greet");
  const std::int32_t leave = LearningCodingScheme::IdOf(scheme.firstNames, u"Leave");
  const std::int32_t alice = LearningCodingScheme::IdOf(scheme.thirdNames, u"Alice");
  const std::int32_t bob = LearningCodingScheme::IdOf(scheme.thirdNames, u"Bob");
  const std::int32_t left = scheme.Find(u"Hand", u"left");
  const std::int32_t right = scheme.Find(u"Hand", u"right");
  const std::int32_t speed = scheme.Find(u"Speed", u"");

  KCZRSZrsReader reader(file.u16string());
  ASSERT_TRUE(reader.Read()) << kstringutil::ToUtf8(reader.GetError());
  EXPECT_EQ(reader.GetStartTime(), start);
  EXPECT_EQ(reader.GetDuration().GetMicroseconds(), 2'000'000);
  const auto& records = reader.GetEvents();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].firstElement, greet);
  EXPECT_EQ(records[0].details.thirdElement, alice);
  EXPECT_EQ(records[0].details.itemElements, std::vector<std::int32_t>{left});
  EXPECT_EQ(records[0].details.itemValues, (std::map<std::int32_t, double>{{speed, 2.5}}));
  EXPECT_EQ(records[0].state, ZRS::eEventStatePoint);
  EXPECT_EQ(records[1].state, ZRS::eEventStateStart);
  EXPECT_EQ(records[2].details.itemElements, (std::vector<std::int32_t>{right, left}));
  EXPECT_EQ(reader.GetElementNames().firstNames,
            (events_test::ElementMap{{greet, u"Greet"}, {leave, u"Leave"}}))
      << "learned by the host during the recording";
  EXPECT_EQ(reader.GetElementNames().items.at(right).text, u"right");

  const auto id = [](std::int32_t value) { return std::to_string(value); };
  EXPECT_EQ(lum_test::QueryRows(file,
                                "SELECT seq, first_element, third_element, state, comment "
                                "FROM events ORDER BY seq"),
            (std::vector<std::string>{"0|" + id(greet) + "|" + id(alice) + "|1|first",
                                      "1|" + id(leave) + "|" + id(bob) + "|2|second",
                                      "2|" + id(leave) + "|" + id(bob) + "|3|"}));
  EXPECT_EQ(lum_test::QueryRows(file,
                                "SELECT event_seq, position, element FROM event_items "
                                "ORDER BY event_seq, position"),
            (std::vector<std::string>{"0|0|" + id(left), "2|0|" + id(right), "2|1|" + id(left)}));
  EXPECT_EQ(lum_test::QueryRows(file, "SELECT event_seq, element, value FROM event_values"),
            std::vector<std::string>{"0|" + id(speed) + "|2.5"});
}

// A plug-in that keeps its rate on its own clock: every event the recording's length brings,
// each at its own time, whatever the polls, and none beyond the stop.
TEST_F(EventRecordingTest, EventsPerSecondComeByTheRecordingsClockUpToTheStop) {
  server_->Configure(0, "events_per_second=1000;wall_clock=1");
  LearningCodingScheme scheme;
  const fs::path file = Record(scheme, KCGenTime::Now(), KCGenTimeDiff(1'500'000));

  EXPECT_EQ(lum_test::QueryRows(file,
                                "SELECT count(*), min(time_offset_us), max(time_offset_us), "
                                "min(comment), max(comment) FROM events"),
            std::vector<std::string>{"1500|0|1499000|paced|paced"});
  EXPECT_EQ(lum_test::QueryRows(file,
                                "SELECT (SELECT count(*) FROM event_items), "
                                "(SELECT count(*) FROM event_values)"),
            std::vector<std::string>{"1500|1500"});
}

}  // namespace
