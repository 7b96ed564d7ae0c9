#include "cli_support.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "host/general/string_util.h"
#include "platform/com_api.h"

namespace lumplg {

namespace {
int g_exitStatus = kExitComplete;
}

void SetExitStatus(int status) { g_exitStatus = status; }
int GetExitStatus() { return g_exitStatus; }

ComScope::ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
ComScope::~ComScope() { CoUninitialize(); }

std::string Utf8(const std::u16string& text) { return kstringutil::ToUtf8(text); }
std::u16string Utf16(const std::string& text) { return kstringutil::FromUtf8(text); }

std::string RegistryPath() {
  char16_t* path = nullptr;
  if (FAILED(CoGetRegistryPath(&path))) return "(unknown)";
  const std::unique_ptr<char16_t, decltype(&CoTaskMemFree)> owned(path, &CoTaskMemFree);
  return Utf8(path);
}

void AddRegistryOption(CLI::App& command) {
  command
      .add_option_function<std::string>(
          "--registry", [](const std::string& file) { setenv("LUMPLG_REGISTRY", file.c_str(), 1); },
          "Class registry file to use instead of $LUMPLG_REGISTRY")
      ->type_name("FILE");
}

void AddPluginPathOption(CLI::App& command, std::string* pluginPath) {
  command
      .add_option("--plugin-path", *pluginPath,
                  "Base folder of the plug-ins' data folders (default: plugins beside the "
                  "registry)")
      ->type_name("DIR");
}

std::u16string PluginPath(const std::string& option) {
  if (!option.empty()) return Utf16(std::filesystem::absolute(option).string());
  return Utf16((std::filesystem::path(RegistryPath()).parent_path() / "plugins").string());
}

}  // namespace lumplg
