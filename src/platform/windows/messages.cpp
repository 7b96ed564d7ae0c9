// Message windows are Windows' own message-only windows; the platform adds their class and a
// GetMessageW that waits at most a given time.
#include "platform/messages.h"

namespace {

constexpr wchar_t kWindowClass[] = L"LumPluginMessageWindow";

// Finds the module from the address of a function in it, so the result is right in a DLL as well
// as in an executable. The reference count stays unchanged, so nothing has to be released.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&CreateMessageWindow), &module);
  return module;
}

bool RegisterWindowClass() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = ThisModule();
  windowClass.lpszClassName = kWindowClass;
  return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

extern "C" {

HWND CreateMessageWindow() {
  // The static runs the registration once, even with several threads calling, and keeps its
  // result: after a failure each later call returns null too.
  static const bool registered = RegisterWindowClass();
  if (!registered) return nullptr;
  return CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(),
                         nullptr);
}

}  // extern "C"

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, DWORD timeoutMs) {
  if (window == nullptr || !IsWindow(window)) return -1;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    // Looking before the clock is checked lets a timeout of 0 still fetch a message that is
    // already waiting. The call also delivers sent messages, whose handling may destroy the
    // window, hence the second IsWindow below.
    if (PeekMessageW(msg, window, filterMin, filterMax, PM_REMOVE)) {
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    if (!IsWindow(window)) return -1;
    DWORD remaining = INFINITE;
    if (timeoutMs != INFINITE) {
      // The time left is counted from the start in each round, so wake-ups do not extend the wait:
      // with a timeout of 100 and 30 passed, 70 remain.
      const ULONGLONG passed = GetTickCount64() - start;
      if (passed >= timeoutMs) return GETMESSAGE_TIMEOUT;
      remaining = static_cast<DWORD>(timeoutMs - passed);
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, remaining, QS_POSTMESSAGE | QS_SENDMESSAGE,
                                MWMO_INPUTAVAILABLE);
  }
}
