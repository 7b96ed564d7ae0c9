/*
 * Pins how CoInitializeEx and CoUninitialize count on each thread: S_OK for the first
 * initialisation, S_FALSE for later ones, and S_OK again once matching uninitialise calls have
 * brought the count back to zero.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/com_api.h"

namespace {

// Each case runs on a thread of its own, so the apartment count starts at zero.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

TEST(Apartment, FirstInitialisationSucceedsAndLaterOnesAreCounted) {
  OnFreshThread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Asking for the other threading model is counted like any later call; COM on Windows would
    // answer RPC_E_CHANGED_MODE.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    // Still initialised once: another call is a later one.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  });
}

TEST(Apartment, UninitialiseWithoutInitialiseDoesNothing) {
  OnFreshThread([] {
    // Extra calls must not push the count below zero, or the initialisation after them might not
    // count as the first.
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  });
}

TEST(Apartment, IsCountedPerThread) {
  OnFreshThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    HRESULT other = E_FAIL;
    std::thread([&] {
      other = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK);
    CoUninitialize();
  });
}

TEST(Apartment, RefusesReservedArgument) {
  OnFreshThread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  });
}

}  // namespace
