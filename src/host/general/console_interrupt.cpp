#include "host/general/console_interrupt.h"

#include <atomic>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#else
#include <semaphore.h>

#include <array>
#include <cerrno>
#include <csignal>
#endif

namespace {

std::atomic<int> g_count{0};
std::atomic<const char*> g_first{nullptr};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free);

void Post();

// [signal handler or the system's handler thread] Lock-free atomics and a semaphore's post
// only, so that it is async-signal-safe.
void Note(const char* name) {
  const char* none = nullptr;
  g_first.compare_exchange_strong(none, name);
  g_count.fetch_add(1);
  Post();
}

void Reset() {
  g_count = 0;
  g_first = nullptr;
}

#ifdef _WIN32

// Manual-reset, set while no object lives. Never closed: a handler thread may wait on it
// until the process ends.
HANDLE g_noObject = nullptr;
// Released at each request and Wake; made with the first object and never closed either.
HANDLE g_requests = nullptr;

void Post() {
  if (g_requests != nullptr) ReleaseSemaphore(g_requests, 1, nullptr);
}

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "SIGINT";
    case CTRL_BREAK_EVENT:
      return "SIGBREAK";
    case CTRL_CLOSE_EVENT:
      return "SIGHUP";
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return "SIGTERM";
    default:
      return nullptr;
  }
}

// [a thread that the system starts for the event]
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char* name = EventName(event);
  if (name == nullptr) return FALSE;
  Note(name);
  // The system ends the process when the handler of these returns, or when its own time
  // limit passes: the work gets until then to be saved. Without the event, no wait.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (g_noObject != nullptr) WaitForSingleObject(g_noObject, INFINITE);
  }
  return TRUE;
}

}  // namespace

KCGenConsoleInterrupt::KCGenConsoleInterrupt() {
  Reset();
  if (g_requests == nullptr) g_requests = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (g_noObject == nullptr) {
    g_noObject = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  } else {
    ResetEvent(g_noObject);
  }
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

KCGenConsoleInterrupt::~KCGenConsoleInterrupt() {
  SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  if (g_noObject != nullptr) SetEvent(g_noObject);
}

void KCGenConsoleInterrupt::Wait() {
  if (g_requests != nullptr) WaitForSingleObject(g_requests, INFINITE);
}

#else

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array<int, 2> kIgnoredSignals = {SIGPIPE, SIGXFSZ};

struct sigaction g_previous[kStopSignals.size() + kIgnoredSignals.size()];

// Posted at each request and Wake; sem_post is async-signal-safe. Made with the first object.
sem_t g_requests;
std::atomic<bool> g_requestsMade{false};

void Post() {
  if (g_requestsMade.load()) sem_post(&g_requests);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return nullptr;
  }
}

extern "C" void OnStopSignal(int signal) { Note(SignalName(signal)); }

void Install(int signal, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, previous);
}

}  // namespace

KCGenConsoleInterrupt::KCGenConsoleInterrupt() {
  Reset();
  if (!g_requestsMade.load() && sem_init(&g_requests, 0, 0) == 0) g_requestsMade.store(true);
  std::size_t slot = 0;
  for (const int signal : kStopSignals) Install(signal, &OnStopSignal, &g_previous[slot++]);
  for (const int signal : kIgnoredSignals) Install(signal, SIG_IGN, &g_previous[slot++]);
}

KCGenConsoleInterrupt::~KCGenConsoleInterrupt() {
  std::size_t slot = 0;
  for (const int signal : kStopSignals) sigaction(signal, &g_previous[slot++], nullptr);
  for (const int signal : kIgnoredSignals) sigaction(signal, &g_previous[slot++], nullptr);
}

void KCGenConsoleInterrupt::Wait() {
  if (!g_requestsMade.load()) return;
  while (sem_wait(&g_requests) != 0 && errno == EINTR) {
  }
}

#endif

void KCGenConsoleInterrupt::Wake() { Post(); }

int KCGenConsoleInterrupt::Count() { return g_count.load(); }

const char* KCGenConsoleInterrupt::FirstName() { return g_first.load(); }
