// The control functions that tests reach through TestServer.
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "plugins/common/server_state.h"
#include "plugins/test_server_control.h"

namespace {

// Checks the range before narrowing; without this, 256 would wrap to 0 and reach another class.
std::optional<std::uint8_t> ClassIndex(int index) {
  if (index < 0 || index > 255) return std::nullopt;
  return static_cast<std::uint8_t>(index);
}

std::mutex g_handedOutMutex;
std::string g_handedOut;  // (g_handedOutMutex) the call log that TestServerCallLog gave last

}  // namespace

using test_server::ServerState;

extern "C" {

// Parses into a copy that starts from Default and not from Configured, and stores it only on
// success. Malformed text therefore gives -1 and leaves the configuration in force.
int TestServerConfigure(int index, const char* behaviour) {
  const auto classIndex = ClassIndex(index);
  if (!classIndex || behaviour == nullptr) {
    std::cerr << "test server: no class " << index << " or no behaviour\n";
    return -1;
  }
  auto configured = ServerState::Get().Default(*classIndex);
  if (const auto error = test_server::ApplyBehaviour(behaviour, configured)) {
    std::cerr << "test server: " << *error << '\n';
    return -1;
  }
  ServerState::Get().Configure(*classIndex, std::move(configured));
  return 0;
}

void TestServerReset() { ServerState::Get().Reset(); }

// The result points into g_handedOut and holds until the next call for any index, since all
// classes share that string. The lock covers the replacement, not the caller's reading. An index
// out of range gives an empty text.
const char* TestServerCallLog(int index) {
  const auto classIndex = ClassIndex(index);
  std::lock_guard lock(g_handedOutMutex);
  g_handedOut = classIndex ? ServerState::Get().CallLog(*classIndex) : std::string();
  return g_handedOut.c_str();
}

int TestServerLiveObjects() { return ServerState::Get().Live(); }

// An index out of range counts as nothing delivered, not as an error.
long long TestServerDelivered(int index) {
  const auto classIndex = ClassIndex(index);
  return classIndex ? ServerState::Get().Delivered(*classIndex) : 0;
}

}  // extern "C"
