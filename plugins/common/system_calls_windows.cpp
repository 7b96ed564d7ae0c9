#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "plugins/common/editor.h"
#include "plugins/common/system_calls.h"

namespace lum_samples {
namespace {

// The environment's texts are in the ANSI code page.
std::wstring WideFromAnsi(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// One argument as the C runtime splits a command line: in quotes, with the backslashes before
// the closing quote doubled. A Windows path cannot hold a quote, so none needs escaping.
std::wstring QuotedArgument(const std::wstring& argument) {
  std::wstring quoted = L"\"" + argument;
  for (auto at = argument.rbegin(); at != argument.rend() && *at == L'\\'; ++at) quoted += L'\\';
  return quoted + L"\"";
}

}  // namespace

bool StdioIsTerminal() { return _isatty(_fileno(stdin)) != 0 && _isatty(_fileno(stdout)) != 0; }

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

// No shell here: the editor text is a program and its arguments, the file one more argument.
bool RunEditor(const std::string& editor, const std::filesystem::path& file) {
  const std::wstring fileName = file.wstring();
  if (fileName.find(L'"') != std::wstring::npos) return false;
  std::wstring commandLine = WideFromAnsi(editor) + L" " + QuotedArgument(fileName);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  DWORD exitCode = 1;
  const bool finished = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hProcess);
  return finished && exitCode == 0;
}

}  // namespace lum_samples
