// Server libraries, loaded by Windows' loader.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/last_error.h"
#include "platform/server_library.h"
#include "platform/windows/wide_text.h"

namespace {

using platform_internal::Failure;
using platform_internal::Utf8FromWide;
using platform_internal::WideFromUtf8;

// Gives the system's text for an error, or for example "error 5" when the system has none. The
// line break that system messages end with is cut off, so the text can close a longer message.
std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, hence the cast of the
  // pointer's address and the LocalFree. IGNORE_INSERTS is needed because no arguments are passed
  // for placeholders in the text.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message =
      length != 0 ? Utf8FromWide({text, length}) : "error " + std::to_string(error);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

namespace platform_internal {

// The altered search path makes the loader look for the server's dependencies in the server's own
// directory, which needs an absolute path. On failure *function is null.
HRESULT FindServerExport(const std::string& path, const char* name, ServerExport* function) {
  *function = nullptr;
  // Never freed: the loader counts the loads, and servers stay loaded.
  HMODULE library =
      LoadLibraryExW(WideFromUtf8(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    return Failure(CO_E_DLLNOTFOUND, "cannot load " + path + ": " + SystemMessage(GetLastError()));
  }
  *function = reinterpret_cast<ServerExport>(GetProcAddress(library, name));
  if (*function == nullptr) return Failure(CO_E_ERRORINDLL, path + " has no " + name);
  return S_OK;
}

// The file need not exist: the existing part of the path is resolved and the rest only normalized.
// On failure *path is left as it was.
HRESULT CanonicalServerPath(const char* serverPath, std::string* path) {
  std::error_code error;
  const std::filesystem::path canonical =
      std::filesystem::weakly_canonical(std::filesystem::absolute(WideFromUtf8(serverPath)), error);
  if (error) return Failure(CO_E_DLLNOTFOUND, std::string(serverPath) + ": " + error.message());
  *path = Utf8FromWide(canonical.wstring());
  return S_OK;
}

}  // namespace platform_internal
