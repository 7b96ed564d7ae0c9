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
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace {

// Where the program's own output goes: the standard output it was started with.
int g_outputFd = STDOUT_FILENO;

// A stream's characters into a C stream; a write that fails fails the stream.
class FileBuffer final : public std::streambuf {
 public:
  explicit FileBuffer(FILE* file) : m_file(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, m_file) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    return static_cast<std::streamsize>(
        std::fwrite(text, 1, static_cast<std::size_t>(count), m_file));
  }
  int sync() override { return std::fflush(m_file) == 0 ? 0 : -1; }

 private:
  FILE* m_file;
};

}  // namespace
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

void KCGenProcessEnvironment::KeepStandardOutputForOwnOutput() {}

int KCGenProcessEnvironment::OwnOutputDescriptor() { return _fileno(stdout); }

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

void KCGenProcessEnvironment::KeepStandardOutputForOwnOutput() {
  std::fflush(stdout);
  // Above the descriptors a child is given, and none of a child's.
  const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  FILE* output = kept >= 0 ? fdopen(kept, "w") : nullptr;
  if (output == nullptr) {
    if (kept >= 0) close(kept);
    return;  // no standard output to keep
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    if (null >= 0) close(null);
  }
  g_outputFd = kept;
  // Never destroyed: std::cout is flushed at the very end of the program.
  std::cout.rdbuf(new FileBuffer(output));
}

int KCGenProcessEnvironment::OwnOutputDescriptor() { return g_outputFd; }

bool KCGenProcessEnvironment::StandardOutputIsTerminal() { return isatty(g_outputFd) != 0; }

bool KCGenProcessEnvironment::SetVariable(const std::string& name, const std::string& value) {
  // The final 1 lets an existing value be overwritten.
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool KCGenProcessEnvironment::LocalTime(std::time_t time, std::tm* local) {
  return localtime_r(&time, local) != nullptr;
}

#endif
