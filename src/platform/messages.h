// Window messages: a window is a message queue that the host makes. Posting is safe from any
// thread and never touches a destroyed window.
#pragma once

#include "platform/com_types.h"
#include "platform/export.h"

#if !defined(_WIN32)  // the SDK's <winuser.h> has them
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
#endif
// GetMessageW's result when its time-out passed without a message.
constexpr BOOL GETMESSAGE_TIMEOUT = -2;

#if defined(_WIN32)
extern "C" {

// A message-only window of the calling thread, which alone reads and destroys it.
PLATFORM_API HWND CreateMessageWindow();

}  // extern "C"

// GetMessageW with a time-out, as below; the SDK's GetMessageW without one blocks.
PLATFORM_API BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax,
                              DWORD timeoutMs);
#else
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

extern "C" {

PLATFORM_API HWND CreateMessageWindow();
// Messages still queued are dropped; waiting readers return -1.
PLATFORM_API BOOL DestroyWindow(HWND window);
// FALSE for a null, unknown or destroyed window.
PLATFORM_API BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for a message of the window whose number lies in [filterMin, filterMax] (both 0: any)
// at most timeoutMs. TRUE for a message, FALSE for WM_QUIT, GETMESSAGE_TIMEOUT when the time
// ran out, -1 for a null, unknown or destroyed window.
PLATFORM_API BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax,
                              DWORD timeoutMs = INFINITE);
// TRUE when a message was there (removed with PM_REMOVE), FALSE otherwise.
PLATFORM_API BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax,
                               UINT removeFlag);

}  // extern "C"
#endif  // _WIN32
