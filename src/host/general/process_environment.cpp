/*
 * Answers questions about the running process, through Windows and its C runtime in one half and
 * through POSIX calls in the other. Both halves define the same methods, so a change to one
 * usually needs its counterpart. The methods turn the differing success codes of the system calls,
 * such as zero or a non-null pointer, into a bool.
 */
#include "host/general/process_environment.h"

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/general/string_util.h"
#else
#include <unistd.h>

#include <cstdlib>
#endif

#ifdef _WIN32

std::vector<std::string> KCGenProcessEnvironment::Arguments(int argc, char** argv) {
  int count = 0;
  // The pointer array and its strings are one block, so a single LocalFree releases them; the loop
  // below copies the texts before that happens.
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  // Without the wide line, the ANSI one is all there is.
  if (wide == nullptr) return {argv + std::min(argc, 1), argv + argc};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) {
    // WCHAR is UTF-16 on Windows.
    arguments.push_back(kstringutil::ToUtf8(reinterpret_cast<const char16_t*>(wide.get()[i])));
  }
  return arguments;
}

void KCGenProcessEnvironment::PrintUtf8ToConsole() { SetConsoleOutputCP(CP_UTF8); }

unsigned long KCGenProcessEnvironment::ProcessId() { return static_cast<unsigned long>(_getpid()); }

bool KCGenProcessEnvironment::StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool KCGenProcessEnvironment::SetVariable(const std::string& name, const std::string& value) {
  return _putenv_s(name.c_str(), value.c_str()) == 0;
}

bool KCGenProcessEnvironment::LocalTime(std::time_t time, std::tm* local) {
  // Takes the result first and returns zero on success, unlike localtime_r.
  return localtime_s(local, &time) == 0;
}

#else

std::vector<std::string> KCGenProcessEnvironment::Arguments(int argc, char** argv) {
  // With argc 0 the start is argv itself, which makes the range empty instead of starting past its
  // end.
  return {argv + std::min(argc, 1), argv + argc};
}

void KCGenProcessEnvironment::PrintUtf8ToConsole() {}

unsigned long KCGenProcessEnvironment::ProcessId() { return static_cast<unsigned long>(getpid()); }

bool KCGenProcessEnvironment::StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

bool KCGenProcessEnvironment::SetVariable(const std::string& name, const std::string& value) {
  // The final 1 lets an existing value be overwritten.
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool KCGenProcessEnvironment::LocalTime(std::time_t time, std::tm* local) {
  return localtime_r(&time, local) != nullptr;
}

#endif
