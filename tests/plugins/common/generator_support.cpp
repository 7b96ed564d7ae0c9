#include "plugins/common/generator_support.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "plugins/common/server_state.h"
#include "plugins/common/text.h"

namespace test_server {

std::string CallEntry(std::string_view method, int code) {
  return std::string(method) + "(" + std::to_string(code) + ")";
}

std::string CallEntry(std::string_view method, const char16_t* folder) {
  return std::string(method) + "(" + (folder ? Utf8FromUtf16(folder) : "null") + ")";
}

HRESULT Describe(const Behaviour& behaviour, KACPlgDescription* description) {
  if (description == nullptr) return E_POINTER;
  CopyText(description->displayName, behaviour.displayName);
  CopyText(description->company, behaviour.company);
  CopyText(description->copyright, behaviour.copyright);
  CopyText(description->version, behaviour.version);
  return S_OK;
}

std::optional<std::string> ReadBehaviourFile(const std::u16string& folder) {
  std::ifstream file(std::filesystem::path(folder) / "behaviour.txt", std::ios::binary);
  if (!file) return std::string();
  std::ostringstream text;
  text << file.rdbuf();
  Behaviour probe;
  if (const auto error = ApplyBehaviour(text.str(), probe)) {
    std::cerr << "test server: behaviour.txt: " << *error << '\n';
    return std::nullopt;
  }
  return text.str();
}

HRESULT WriteSavedMarker(const char16_t* folder) {
  if (folder == nullptr) return E_POINTER;
  std::ofstream file(std::filesystem::path(std::u16string(folder)) / "saved.txt");
  file << "saved\n";
  return file ? S_OK : E_FAIL;
}

void WriteStats(const std::u16string& folder, std::uint8_t index) {
  const ServerState& state = ServerState::Get();
  std::ofstream(std::filesystem::path(folder) / "stats.txt")
      << "delivered=" << state.Delivered(index) << '\n'
      << state.CallLog(index);
}

}  // namespace test_server
