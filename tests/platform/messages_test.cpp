/*
 * Exercises window message queues: the tests create windows, post messages with two arguments, and
 * read them back by waiting in GetMessageW or polling with PeekMessageW. The wait takes a timeout
 * as its last argument and has four outcomes: TRUE for a message, FALSE for WM_QUIT, -1 for a bad
 * window or null message, and GETMESSAGE_TIMEOUT when nothing matching arrived. Messages leave in
 * posting order unless a filter range skips some, and destroying a window ends its queue for
 * posters and readers alike.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace {

// Long enough never to run out on a loaded machine; only a deadline, never a pause.
constexpr DWORD kDeadlineMs = 10000;
constexpr UINT kRequest = WM_USER + 221;

// Ties one window to a test's scope. Copying is deleted because two owners would destroy the same
// handle twice. Tests that check destruction itself hold a bare handle instead.
class Window {
 public:
  Window() : handle_(CreateMessageWindow()) {}
  ~Window() { DestroyWindow(handle_); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  HWND Handle() const { return handle_; }

 private:
  HWND handle_;
};

TEST(Messages, WindowsAreDistinctAndNeverReused) {
  const HWND first = CreateMessageWindow();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(DestroyWindow(first), TRUE);
  const HWND second = CreateMessageWindow();
  EXPECT_NE(second, first);
  EXPECT_EQ(PostMessageW(first, kRequest, 0, 0), FALSE) << "a destroyed handle stays dead";
  EXPECT_EQ(DestroyWindow(second), TRUE);
  EXPECT_EQ(DestroyWindow(second), FALSE);
}

TEST(Messages, NullUnknownAndDestroyedWindowsAreRefused) {
  const HWND destroyed = CreateMessageWindow();
  DestroyWindow(destroyed);
  const HWND never = reinterpret_cast<HWND>(~std::uintptr_t{0});
  for (const HWND window : {HWND{nullptr}, never, destroyed}) {
    MSG msg{};
    EXPECT_EQ(PostMessageW(window, kRequest, 1, 2), FALSE);
    // Even with a timeout of 0 the result must be -1, which tells a dead window from a live one
    // whose queue is empty.
    EXPECT_EQ(GetMessageW(&msg, window, 0, 0, 0), -1);
    EXPECT_EQ(PeekMessageW(&msg, window, 0, 0, PM_REMOVE), FALSE);
    EXPECT_EQ(DestroyWindow(window), FALSE);
  }
}

TEST(Messages, ArriveInPostingOrderWithTheirArguments) {
  Window window;
  ASSERT_EQ(PostMessageW(window.Handle(), kRequest, 7, -8), TRUE);
  ASSERT_EQ(PostMessageW(window.Handle(), kRequest + 1, 9, 10), TRUE);
  MSG msg{};
  ASSERT_EQ(GetMessageW(&msg, window.Handle(), 0, 0, kDeadlineMs), TRUE);
  EXPECT_EQ(msg.hwnd, window.Handle());
  EXPECT_EQ(msg.message, kRequest);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, -8);
  ASSERT_EQ(GetMessageW(&msg, window.Handle(), 0, 0, kDeadlineMs), TRUE);
  EXPECT_EQ(msg.message, kRequest + 1);
}

// With 1, 5, 2, 6 queued (offsets from WM_USER), the range 5 to 6 skips 1 and yields 5. The range
// 2 to 2 then yields 2, once without removing it and once for good, so 1 and 6 remain in their old
// order.
TEST(Messages, FilterPicksTheFirstMessageInRange) {
  Window window;
  for (const UINT message : {WM_USER + 1, WM_USER + 5, WM_USER + 2, WM_USER + 6}) {
    PostMessageW(window.Handle(), message, 0, 0);
  }
  MSG msg{};
  ASSERT_EQ(GetMessageW(&msg, window.Handle(), WM_USER + 5, WM_USER + 6, kDeadlineMs), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 5);
  ASSERT_EQ(PeekMessageW(&msg, window.Handle(), WM_USER + 2, WM_USER + 2, PM_NOREMOVE), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 2);
  ASSERT_EQ(PeekMessageW(&msg, window.Handle(), WM_USER + 2, WM_USER + 2, PM_REMOVE), TRUE);
  EXPECT_EQ(PeekMessageW(&msg, window.Handle(), WM_USER + 2, WM_USER + 2, PM_REMOVE), FALSE);
  std::vector<UINT> rest;
  while (PeekMessageW(&msg, window.Handle(), 0, 0, PM_REMOVE)) rest.push_back(msg.message);
  EXPECT_EQ(rest, (std::vector<UINT>{WM_USER + 1, WM_USER + 6}));
}

TEST(Messages, QuitEndsTheLoop) {
  Window window;
  PostMessageW(window.Handle(), WM_QUIT, 0, 0);
  MSG msg{};
  EXPECT_EQ(GetMessageW(&msg, window.Handle(), 0, 0, kDeadlineMs), FALSE);
  // FALSE still comes with a filled-in message, so a loop can see what ended it.
  EXPECT_EQ(msg.message, WM_QUIT);
}

TEST(Messages, GetTimesOutWithoutAMatchingMessage) {
  Window window;
  MSG msg{};
  EXPECT_EQ(GetMessageW(&msg, window.Handle(), 0, 0, 20), GETMESSAGE_TIMEOUT);
  PostMessageW(window.Handle(), WM_USER + 1, 0, 0);
  EXPECT_EQ(GetMessageW(&msg, window.Handle(), WM_USER + 2, WM_USER + 2, 20), GETMESSAGE_TIMEOUT);
  EXPECT_EQ(PeekMessageW(&msg, window.Handle(), WM_USER + 1, WM_USER + 1, PM_REMOVE), TRUE)
      << "the other message stayed queued";
}

// Each message carries its sender's index in wParam and a running number in lParam. The order
// between senders is free, but next[s] holds the number due from sender s, so a lost, repeated or
// swapped message shows up at once. After 8 * 500 = 4000 messages every entry must be 500.
TEST(Messages, MessagesFromManySendersAllArriveInOrderPerSender) {
  constexpr int kSenders = 8;
  constexpr int kEach = 500;
  Window window;
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(PostMessageW(window.Handle(), kRequest, sender, i), TRUE);
      }
    });
  }
  std::vector<LPARAM> next(kSenders, 0);
  for (int received = 0; received < kSenders * kEach; ++received) {
    MSG msg{};
    ASSERT_EQ(GetMessageW(&msg, window.Handle(), 0, 0, kDeadlineMs), TRUE) << received;
    // Checked before wParam is used as an index into next.
    ASSERT_LT(msg.wParam, static_cast<WPARAM>(kSenders));
    EXPECT_EQ(msg.lParam, next[msg.wParam]++) << "sender " << msg.wParam;
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(next, std::vector<LPARAM>(kSenders, kEach));
}

// The reader waits without limit, so only the destroy can end it. If the destroy happens to come
// first, the call finds a dead window and the result is -1 just the same.
TEST(Messages, DestroyWakesABlockedReader) {
  const HWND window = CreateMessageWindow();
  auto reader = std::async(std::launch::async, [window] {
    MSG msg{};
    return GetMessageW(&msg, window, 0, 0, INFINITE);
  });
  ASSERT_EQ(DestroyWindow(window), TRUE);
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
}

TEST(Messages, RefusesANullMessage) {
  Window window;
  // With a message waiting, a refusal can only be due to the null pointer and not to an empty
  // queue.
  PostMessageW(window.Handle(), kRequest, 0, 0);
  EXPECT_EQ(GetMessageW(nullptr, window.Handle(), 0, 0, 0), -1);
  EXPECT_EQ(PeekMessageW(nullptr, window.Handle(), 0, 0, PM_REMOVE), FALSE);
}

}  // namespace
