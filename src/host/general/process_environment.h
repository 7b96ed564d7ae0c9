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
  // Whether the standard output is a console or terminal, where a status line may be redrawn.
  static bool StandardOutputIsTerminal();
  // Sets name to value for this process and the processes it starts; false when it cannot.
  static bool SetVariable(const std::string& name, const std::string& value);
  // The local calendar fields of time; false when the system cannot give them.
  static bool LocalTime(std::time_t time, std::tm* local);
};
