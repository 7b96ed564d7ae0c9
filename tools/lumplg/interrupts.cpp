/*
 * Counts stop signals and remembers the first while an InterruptScope lives, then restores the
 * former handling. The handler touches only atomics, which Count and FirstName read. As this state
 * is global, two scopes must not overlap: the second would overwrite the saved actions.
 */
#include "interrupts.h"

#include <array>
#include <atomic>
#include <csignal>

namespace lumplg {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array<int, 2> kIgnoredSignals = {SIGPIPE, SIGXFSZ};

std::atomic<int> g_count{0};
std::atomic<int> g_first{0};
struct sigaction g_previous[kStopSignals.size() + kIgnoredSignals.size()];

extern "C" void OnStopSignal(int signal) {
  int none = 0;
  // Succeeds only while g_first is 0, so a later signal never replaces the first.
  g_first.compare_exchange_strong(none, signal);
  g_count.fetch_add(1);
}

void Install(int signal, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, previous);
}

}  // namespace

InterruptScope::InterruptScope() {
  // Reset before the handlers go in, or a signal arriving in between would be forgotten.
  g_count = 0;
  g_first = 0;
  std::size_t slot = 0;
  for (const int signal : kStopSignals) Install(signal, &OnStopSignal, &g_previous[slot++]);
  for (const int signal : kIgnoredSignals) Install(signal, SIG_IGN, &g_previous[slot++]);
}

InterruptScope::~InterruptScope() {
  // Slots must be walked in the constructor's order.
  std::size_t slot = 0;
  for (const int signal : kStopSignals) sigaction(signal, &g_previous[slot++], nullptr);
  for (const int signal : kIgnoredSignals) sigaction(signal, &g_previous[slot++], nullptr);
}

int InterruptScope::Count() { return g_count.load(); }

const char* InterruptScope::FirstName() {
  switch (g_first.load()) {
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

}  // namespace lumplg
