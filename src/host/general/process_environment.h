// KCGenProcessEnvironment: what a program asks of the system about its own process: its id,
// whether its output is a terminal, its environment variables, the local time of day.
#pragma once

#include <ctime>
#include <string>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenProcessEnvironment {
 public:
  KCGenProcessEnvironment() = delete;

  static unsigned long ProcessId();
  // Whether the standard output is a console or terminal, where a status line may be redrawn.
  static bool StandardOutputIsTerminal();
  // Sets name to value for this process and the processes it starts; false when it cannot.
  static bool SetVariable(const std::string& name, const std::string& value);
  // The local calendar fields of time; false when the system cannot give them.
  static bool LocalTime(std::time_t time, std::tm* local);
};
