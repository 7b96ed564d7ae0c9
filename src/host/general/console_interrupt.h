// KCGenConsoleInterrupt: while it lives, a request to end the program from its console or the
// system is counted instead of ending the program at once, so that the program can stop its
// work and save it. On Linux these are SIGINT (Ctrl-C), SIGTERM and SIGHUP; on Windows Ctrl-C,
// Ctrl-Break, the console closing, logoff and shutdown. One lives in a process at a time.
#pragma once

#include "host/general/export.h"

class GENERALU_EXPORT KCGenConsoleInterrupt {
 public:
  // Also ignores SIGPIPE and SIGXFSZ on Linux: a closed pipe or a file size limit must fail a
  // write, not end the program before its work is saved.
  KCGenConsoleInterrupt();
  // Restores what was there before. On Windows the system ends the program once a handler of
  // the console closing, logoff or shutdown returns: such a handler waits for this.
  ~KCGenConsoleInterrupt();
  KCGenConsoleInterrupt(const KCGenConsoleInterrupt&) = delete;
  KCGenConsoleInterrupt& operator=(const KCGenConsoleInterrupt&) = delete;

  // [any thread] Requests received since the object was made.
  static int Count();
  // [any thread] Returns once a request has come or Wake was called since the last return, so
  // that a thread that hands requests on need not look at Count() by the clock.
  static void Wait();
  // [any thread] Ends a Wait, e.g. of a thread that is to end.
  static void Wake();
  // [any thread] The first one as the POSIX signal of its meaning ("SIGINT" for Ctrl-C,
  // "SIGBREAK" for Ctrl-Break, "SIGHUP" for the console closing, "SIGTERM" for logoff and
  // shutdown), or null.
  static const char* FirstName();
};
