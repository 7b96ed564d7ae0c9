#include "host/general/process_environment.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#else
#include <unistd.h>

#include <cstdlib>
#endif

#ifdef _WIN32

unsigned long KCGenProcessEnvironment::ProcessId() { return static_cast<unsigned long>(_getpid()); }

bool KCGenProcessEnvironment::StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool KCGenProcessEnvironment::SetVariable(const std::string& name, const std::string& value) {
  return _putenv_s(name.c_str(), value.c_str()) == 0;
}

bool KCGenProcessEnvironment::LocalTime(std::time_t time, std::tm* local) {
  return localtime_s(local, &time) == 0;
}

#else

unsigned long KCGenProcessEnvironment::ProcessId() { return static_cast<unsigned long>(getpid()); }

bool KCGenProcessEnvironment::StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

bool KCGenProcessEnvironment::SetVariable(const std::string& name, const std::string& value) {
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool KCGenProcessEnvironment::LocalTime(std::time_t time, std::tm* local) {
  return localtime_r(&time, local) != nullptr;
}

#endif
