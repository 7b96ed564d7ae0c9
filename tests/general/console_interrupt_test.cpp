#include "host/general/console_interrupt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// A thread that hands requests on sleeps in Wait until one comes, or until it is woken to end.
TEST(ConsoleInterruptTest, WaitReturnsOnceARequestComesOrItIsWoken) {
  const KCGenConsoleInterrupt interrupts;
  std::future<int> waiter = std::async(std::launch::async, [] {
    KCGenConsoleInterrupt::Wait();
    return KCGenConsoleInterrupt::Count();
  });
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1);
  EXPECT_EQ(std::string(KCGenConsoleInterrupt::FirstName()), "SIGINT");

  std::future<void> ending = std::async(std::launch::async, [] { KCGenConsoleInterrupt::Wait(); });
  KCGenConsoleInterrupt::Wake();
  EXPECT_EQ(ending.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(KCGenConsoleInterrupt::Count(), 1) << "a wake is no request";
}

}  // namespace
