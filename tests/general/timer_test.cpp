#include "host/general/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

// Counts its ticks and lets a test wait for a count; the tick action runs inside Notify.
class CountingClient : public KCGenTmTimerClient {
 public:
  using Action = std::function<void(int tick)>;

  void SetOnTick(Action action) {
    std::lock_guard lock(m_mutex);
    m_onTick = std::move(action);
  }
  bool WaitForTicks(int count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kDeadline, [&] { return m_ticks >= count; });
  }
  int Ticks() {
    std::lock_guard lock(m_mutex);
    return m_ticks;
  }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard lock(m_mutex);
    return m_starts;
  }

 protected:
  // Counts a tick only once it is over, so that a test that has seen the count may destroy
  // the client even when the timer thread was let go of inside Notify.
  void Notify() override {
    int tick;
    Action action;
    {
      std::lock_guard lock(m_mutex);
      tick = static_cast<int>(m_starts.size()) + 1;
      m_starts.push_back(Clock::now());
      action = m_onTick;
    }
    if (action) action(tick);
    std::lock_guard lock(m_mutex);
    ++m_ticks;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Action m_onTick;
  int m_ticks = 0;
  std::vector<Clock::time_point> m_starts;
};

std::shared_ptr<KCGenTmTimerBase> MakeTimer(KCGenTmTimerClient* client, std::uint32_t ms) {
  auto timer = KCGenTmTimerBase::CreateNewTimer(Gen::eTimerTypeThread, client);
  timer->SetInterval(ms);
  return timer;
}

// Lets time pass without sleeping: a second timer whose ticks are waited for.
void LetTicksPass(int count) {
  CountingClient clock;
  auto timer = MakeTimer(&clock, 1);
  ASSERT_TRUE(timer->Start());
  ASSERT_TRUE(clock.WaitForTicks(count));
}

TEST(KCGenTmTimerBaseTest, TicksUntilStoppedAndStartsAgain) {
  CountingClient client;
  auto timer = MakeTimer(&client, 1);
  EXPECT_FALSE(timer->IsRunning());
  ASSERT_TRUE(timer->Start());
  EXPECT_TRUE(timer->IsRunning());
  EXPECT_TRUE(timer->Start());  // already running: nothing changes
  ASSERT_TRUE(client.WaitForTicks(5));
  timer->Stop();
  EXPECT_FALSE(timer->IsRunning());
  const int stoppedAt = client.Ticks();
  LetTicksPass(20);
  EXPECT_EQ(client.Ticks(), stoppedAt);
  ASSERT_TRUE(timer->Start());
  EXPECT_TRUE(client.WaitForTicks(stoppedAt + 5));
}

TEST(KCGenTmTimerBaseTest, StopFromInsideNotifyEndsTheTicks) {
  CountingClient client;
  auto timer = MakeTimer(&client, 1);
  client.SetOnTick([&timer](int tick) {
    if (tick == 3) timer->Stop();
  });
  ASSERT_TRUE(timer->Start());
  ASSERT_TRUE(client.WaitForTicks(3));
  LetTicksPass(20);
  EXPECT_EQ(client.Ticks(), 3);
  EXPECT_FALSE(timer->IsRunning());
  client.SetOnTick(nullptr);
  ASSERT_TRUE(timer->Start());  // a timer stopped from inside starts again
  EXPECT_TRUE(client.WaitForTicks(6));
}

TEST(KCGenTmTimerBaseTest, DestroyedFromInsideNotify) {
  CountingClient client;
  auto timer = MakeTimer(&client, 1);
  std::weak_ptr<KCGenTmTimerBase> watched = timer;
  std::shared_ptr<KCGenTmTimerBase> lastShare = timer;
  timer.reset();
  client.SetOnTick([&lastShare](int tick) {
    if (tick == 2) lastShare.reset();
  });
  ASSERT_TRUE(watched.lock()->Start());
  ASSERT_TRUE(client.WaitForTicks(2));
  LetTicksPass(20);
  EXPECT_EQ(client.Ticks(), 2);
  EXPECT_TRUE(watched.expired());
}

TEST(KCGenTmTimerBaseTest, StopFromAnotherThreadWaitsForTheRunningNotify) {
  CountingClient client;
  auto timer = MakeTimer(&client, 1);
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, released = false, finished = false;
  client.SetOnTick([&](int tick) {
    if (tick != 1) return;
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    finished = true;
  });
  ASSERT_TRUE(timer->Start());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return inside; }));
  }
  bool finishedWhenStopReturned = false;
  std::thread stopper([&] {
    timer->Stop();
    std::lock_guard lock(mutex);
    finishedWhenStopReturned = finished;
  });
  // Stop has begun once the timer reads as stopped; only then is the Notify let go.
  const Clock::time_point giveUp = Clock::now() + kDeadline;
  while (timer->IsRunning() && Clock::now() < giveUp) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopReturned);
  EXPECT_EQ(client.Ticks(), 1);
}

TEST(KCGenTmTimerBaseTest, SkipsMissedTicksInsteadOfBursting) {
  constexpr auto kInterval = std::chrono::milliseconds(40);
  CountingClient client;
  auto timer = MakeTimer(&client, kInterval.count());
  Clock::time_point longTickEnd;
  client.SetOnTick([&](int tick) {
    if (tick != 1) return;
    // A Notify that overruns several intervals (work, not synchronisation).
    std::this_thread::sleep_for(kInterval * 5);
    longTickEnd = Clock::now();
  });
  ASSERT_TRUE(timer->Start());
  ASSERT_TRUE(client.WaitForTicks(4));
  timer->Stop();
  // Deadlines keep their phase, so at most one falls into the first interval after the
  // overrun; ticks may come late, never early.
  int withinOneInterval = 0;
  for (const Clock::time_point start : client.Starts()) {
    if (start >= longTickEnd && start < longTickEnd + kInterval) ++withinOneInterval;
  }
  EXPECT_LE(withinOneInterval, 1);
}

TEST(KCGenTmTimerBaseTest, NoTimerForANullClient) {
  EXPECT_EQ(KCGenTmTimerBase::CreateNewTimer(Gen::eTimerTypeThread, nullptr), nullptr);
}

}  // namespace
