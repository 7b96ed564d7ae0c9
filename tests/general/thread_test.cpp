/*
 * Drives KCGenThread through starting, notification, stopping and failure. ProbeThread runs a body
 * supplied by the test on the worker thread and opens up the state the tests look at. Start
 * succeeds once the body has confirmed the run, through the default body or ConfirmRun; Stop asks
 * for the end and collects the exit code. Locals shared with a body are mostly plain variables,
 * which the test may read only after Stop has returned. Signal serves where the two threads must
 * meet earlier.
 */
#include "host/general/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/com_api.h"

namespace {

// Only bounds a failing test; a passing one goes on as soon as the signal is raised.
constexpr auto kDeadline = std::chrono::seconds(10);
// A value no body here returns, so an exit code that was not written can be recognised.
constexpr std::uint32_t kPoison = 0xDEADBEEF;

// A flag one thread raises and another waits for, with a deadline.
class Signal {
 public:
  void Raise() {
    {
      // The flag changes under the mutex, so a waiter cannot test it, find it false and then miss
      // the wake-up.
      std::lock_guard lock(m_mutex);
      m_raised = true;
    }
    m_changed.notify_all();
  }
  // Returns at once when the flag was raised earlier, since it is never lowered, and false when
  // the deadline passes first. The predicate also absorbs spurious wake-ups.
  bool WaitFor() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kDeadline, [this] { return m_raised; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_raised = false;
};

// Runs a body given by the test; the base's default body when none is given. Stops the
// worker in its own destructor, as every derived class must.
class ProbeThread : public KCGenThread {
 public:
  using Body = std::function<std::uint32_t(ProbeThread&)>;
  explicit ProbeThread(Body body = nullptr, std::int32_t coInit = 0)
      : KCGenThread(nullptr, 0), m_body(std::move(body)) {
    // Has to be set before Start, because COM is initialised on the worker ahead of the body.
    m_nCoInit = coInit;
  }
  // Waiting for the base destructor would be too late: m_body and m_kills would already be gone
  // and the virtual calls would no longer reach this class, while the worker might still use both.
  // After an earlier Stop, or without a Start, this returns at once.
  ~ProbeThread() override {
    std::uint32_t exitCode = 0;
    Stop(&exitCode, kInfinite);
  }

  std::int32_t RunState() const { return m_nRunState.load(); }
  int KillCount() const { return m_kills.load(); }
  // The qualified call bypasses the override; a virtual call would come back here without end when
  // no body was given.
  std::uint32_t Default() { return KCGenThread::ThreadHandler(); }
  // Hands the code back as the result; a wait that runs out gives 1.
  std::uint32_t Wait(std::uint32_t timeoutMs) {
    std::uint32_t code = kPoison;
    WaitForNotification(&code, timeoutMs);
    return code;
  }
  // A body that does not use Default must call this, or Start throws once the body has ended.
  void ConfirmRun() { Run(); }

 protected:
  std::uint32_t ThreadHandler() override { return m_body ? m_body(*this) : Default(); }
  // Stop leads here when its time runs out, not when the worker ends in time.
  void OnKill() override { ++m_kills; }

 private:
  Body m_body;
  std::atomic<int> m_kills{0};
};

// Start and Stop throw pointers; this turns one into a message, and fails on none.
template <typename Call>
std::string ThrownMessage(Call call) {
  try {
    call();
  } catch (KCGenThreadException* error) {
    // Copied while the exception still exists, since the next line destroys it.
    std::string message = error->GetMessage();
    delete error;
    return message;
  }
  // Empty stands for no exception, which is why the callers compare with "".
  return {};
}

TEST(KCGenThreadTest, DefaultBodyRunsAndEndsOnTheRequests) {
  ProbeThread thread;
  EXPECT_EQ(thread.IsAlive(), 0);
  EXPECT_EQ(thread.GetThreadId(), 0u);
  EXPECT_EQ(thread.RunState(), KCGenThread::eRunStateNone);
  thread.Start();
  EXPECT_NE(thread.IsAlive(), 0);
  EXPECT_EQ(thread.RunState(), KCGenThread::eRunStateRunning);
  EXPECT_NE(thread.GetThreadId(), 0u);
  EXPECT_NE(thread.GetThreadId(), static_cast<std::uint32_t>(gettid()));
  thread.PostNotification(KCGenThread::eNotificationRun);  // a second run request changes nothing
  std::uint32_t exitCode = kPoison;
  EXPECT_TRUE(thread.Stop(&exitCode, KCGenThread::kInfinite));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(thread.IsAlive(), 0);
  EXPECT_EQ(thread.RunState(), KCGenThread::eRunStateEnded);
}

TEST(KCGenThreadTest, StartsAgainAfterStop) {
  ProbeThread thread;
  for (int round = 0; round < 3; ++round) {
    thread.Start();
    EXPECT_EQ(thread.RunState(), KCGenThread::eRunStateRunning);
    EXPECT_TRUE(thread.Stop(nullptr, KCGenThread::kInfinite));
    EXPECT_EQ(thread.IsAlive(), 0);
  }
}

TEST(KCGenThreadTest, StartWhileAliveThrows) {
  ProbeThread thread;
  thread.Start();
  EXPECT_NE(ThrownMessage([&] { thread.Start(); }), "");
  EXPECT_NE(thread.IsAlive(), 0);
}

TEST(KCGenThreadTest, StopWithoutStartSucceedsWithExitCodeZero) {
  ProbeThread thread;
  std::uint32_t exitCode = kPoison;
  // No time is needed, as there is no worker to wait for, and nothing counts as killed.
  EXPECT_TRUE(thread.Stop(&exitCode, 0));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(thread.KillCount(), 0);
}

TEST(KCGenThreadTest, BodyReceivesCodesInOrderAndTimeOutsAsOne) {
  std::vector<std::uint32_t> codes;  // the worker's until Stop returns
  Signal timedOut;
  ProbeThread thread([&](ProbeThread& self) -> std::uint32_t {
    for (;;) {
      const std::uint32_t code = self.Wait(KCGenThread::kInfinite);
      codes.push_back(code);
      // Start is waiting for this answer to its run request.
      if (code == KCGenThread::eNotificationRun) self.ConfirmRun();
      if (code == 99) break;
    }
    // Nothing is queued now, so a short wait must run out.
    codes.push_back(self.Wait(1));
    codes.push_back(self.Wait(0));
    timedOut.Raise();
    while (self.Wait(KCGenThread::kInfinite) != KCGenThread::eNotificationEnd) {
    }
    return 42;
  });
  thread.Start();
  for (std::uint32_t code : {5u, 3u, 5u, 99u}) thread.PostNotification(code);
  // Stop must not come earlier: its end request would be queued, and one of the short waits would
  // return it instead of running out.
  ASSERT_TRUE(timedOut.WaitFor());
  std::uint32_t exitCode = kPoison;
  EXPECT_TRUE(thread.Stop(&exitCode, KCGenThread::kInfinite));
  EXPECT_EQ(exitCode, 42u);
  // The run request of Start is 2, then come the posted codes with the repeated 5 kept, then 1 for
  // each of the two waits that ran out.
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{2, 5, 3, 5, 99, 1, 1}));
}

TEST(KCGenThreadTest, StopTimesOutWhileTheBodyHoldsOnAndSucceedsLater) {
  // Declared before the thread, so they are destroyed after it and outlive the worker that uses
  // them.
  Signal endSeen, release;
  ProbeThread thread([&](ProbeThread& self) -> std::uint32_t {
    self.ConfirmRun();
    while (self.Wait(KCGenThread::kInfinite) != KCGenThread::eNotificationEnd) {
    }
    endSeen.Raise();
    EXPECT_TRUE(release.WaitFor());
    return 3;
  });
  thread.Start();
  std::uint32_t exitCode = kPoison;
  // The body cannot return before release is raised, so 20 milliseconds must run out; the exit
  // code then stays untouched.
  EXPECT_FALSE(thread.Stop(&exitCode, 20));
  EXPECT_EQ(thread.KillCount(), 1);
  EXPECT_EQ(exitCode, kPoison);
  EXPECT_NE(thread.IsAlive(), 0);
  ASSERT_TRUE(endSeen.WaitFor());
  release.Raise();
  // A Stop that timed out leaves the worker as it was, so a second one can still collect its exit
  // code, 3.
  EXPECT_TRUE(thread.Stop(&exitCode, KCGenThread::kInfinite));
  EXPECT_EQ(exitCode, 3u);
  EXPECT_EQ(thread.IsAlive(), 0);
  EXPECT_EQ(thread.KillCount(), 1);
}

TEST(KCGenThreadTest, ComFlagInitialisesComAroundTheBody) {
  const struct {
    std::int32_t flag;
    // S_OK means this call was the first on the thread, S_FALSE that COM had already been
    // initialised there.
    HRESULT secondInit;  // what the body's own CoInitializeEx returns
  } cases[] = {{0, S_OK}, {1, S_FALSE}};
  for (const auto& c : cases) {
    HRESULT seen = E_FAIL;
    {
      ProbeThread thread(
          [&seen](ProbeThread& self) {
            seen = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Even S_FALSE counts as an initialisation and needs its own matching call.
            CoUninitialize();
            return self.Default();
          },
          c.flag);
      thread.Start();
      EXPECT_TRUE(thread.Stop(nullptr, KCGenThread::kInfinite));
    }
    EXPECT_EQ(seen, c.secondInit) << "flag " << c.flag;
  }
}

TEST(KCGenThreadTest, ThreadIdIsTheBodysOwn) {
  std::uint32_t bodyId = 0;
  std::uint32_t recordedAtEntry = 0;
  ProbeThread thread([&](ProbeThread& self) {
    // The id must be in place before the body begins, not only by the time Start returns.
    recordedAtEntry = self.GetThreadId();
    bodyId = static_cast<std::uint32_t>(gettid());
    return self.Default();
  });
  thread.Start();
  const std::uint32_t id = thread.GetThreadId();
  EXPECT_TRUE(thread.Stop(nullptr, KCGenThread::kInfinite));
  EXPECT_NE(bodyId, 0u);
  EXPECT_EQ(id, bodyId);
  EXPECT_EQ(recordedAtEntry, bodyId);
}

TEST(KCGenThreadTest, StopFromTheWorkerItselfThrows) {
  std::string message;
  ProbeThread thread([&message](ProbeThread& self) {
    // Waiting for itself would never end, so the call must throw. The body then carries on with
    // Default, which lets Start and the outer Stop succeed.
    message = ThrownMessage([&self] { self.Stop(nullptr, KCGenThread::kInfinite); });
    return self.Default();
  });
  thread.Start();
  EXPECT_TRUE(thread.Stop(nullptr, KCGenThread::kInfinite));
  EXPECT_NE(message, "");
}

TEST(KCGenThreadTest, StartThrowsWhenTheBodyEndsWithoutRunning) {
  ProbeThread thread([](ProbeThread&) -> std::uint32_t { return 5; });
  EXPECT_NE(ThrownMessage([&] { thread.Start(); }), "");
  std::uint32_t exitCode = kPoison;
  // The failed Start does not lose the exit code; Stop still delivers the 5.
  EXPECT_TRUE(thread.Stop(&exitCode, KCGenThread::kInfinite));
  EXPECT_EQ(exitCode, 5u);
}

TEST(KCGenThreadTest, BodyLeavingByAnExceptionEndsWithAllOnes) {
  ProbeThread thread([](ProbeThread& self) -> std::uint32_t {
    // Confirming the run and waiting for the end request place the exception after Start has
    // succeeded. It must stay inside the worker, where leaving the thread function would terminate
    // the process.
    self.ConfirmRun();
    while (self.Wait(KCGenThread::kInfinite) != KCGenThread::eNotificationEnd) {
    }
    throw std::runtime_error("broken body");
  });
  thread.Start();
  std::uint32_t exitCode = kPoison;
  EXPECT_TRUE(thread.Stop(&exitCode, KCGenThread::kInfinite));
  EXPECT_EQ(exitCode, 0xFFFFFFFFu);
}

TEST(KCGenThreadTest, DestructorEndsARunningDefaultBody) {
  auto thread = std::make_unique<KCGenThread>(nullptr, 0);
  thread->Start();
  EXPECT_NE(thread->IsAlive(), 0);
  thread.reset();  // must return: the base answers its own end request
}

}  // namespace
