// What ends a recording early: Ctrl-C (SIGINT), SIGTERM and SIGHUP alike. The first one stops
// the recording and saves everything; a second one also ends the wait for the last data and
// gives up a plug-in call that has not returned.
#pragma once

namespace lumplg {

class InterruptScope {
 public:
  // Also ignores SIGPIPE and SIGXFSZ while it lives: a closed terminal pipe or a file size
  // limit must fail a write, not end the recording before it is saved.
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Signals received since the scope began.
  static int Count();
  // The name of the first one ("SIGTERM"), or null.
  static const char* FirstName();
};

}  // namespace lumplg
