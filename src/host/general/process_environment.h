// KCGenProcessEnvironment: what a program asks of the system about its own process: its
// arguments, its id, whether its output is a terminal, its environment variables, the local
// time of day.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenProcessEnvironment {
 public:
  KCGenProcessEnvironment() = delete;

  // The arguments after the program's name, in UTF-8. On Windows they come from the wide
  // command line, as argv is in the ANSI code page there, which cannot hold every name.
  static std::vector<std::string> Arguments(int argc, char** argv);
  // Has a console show what the program prints as UTF-8; on Linux the terminal already does.
  static void PrintUtf8ToConsole();
  static unsigned long ProcessId();
  // Keeps the standard output for the program's own output, written through std::cout, and
  // points the standard output descriptor at the standard error, so that what other code in
  // the process prints (a plug-in's printf) joins the messages instead of corrupting the output.
  // Call it first, before anything is printed. On Linux only: on Windows a plug-in may bring a
  // C runtime of its own, whose standard output is not the descriptor moved here.
  static void KeepStandardOutputForOwnOutput();
  // Where std::cout writes: the standard output's descriptor, or the one it was kept in.
  static int OwnOutputDescriptor();
  // Whether the standard output is a console or terminal, where a status line may be redrawn.
  static bool StandardOutputIsTerminal();
  // Sets name to value for this process and the processes it starts; false when it cannot.
  static bool SetVariable(const std::string& name, const std::string& value);
  // The local calendar fields of time; false when the system cannot give them.
  static bool LocalTime(std::time_t time, std::tm* local);
};
