#include "plugins/common/server_state.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "plugins/common/server.h"
#include "plugins/common/text.h"
#include "plugins/test_server_control.h"

namespace test_server {

ServerState& ServerState::Get() {
  // Never destroyed: objects that a host still holds at exit may report in late.
  static ServerState* state = new ServerState;
  return *state;
}

ServerState::ServerState() { ResetLocked(); }

namespace {

// The behaviour that LUM_TEST_SERVER_BEHAVIOUR gives class index: lines
// "<version-independent ProgID>=<behaviour>", settings separated by ';'. It reaches objects
// that no test can configure by a call, those in another process (a surrogate's) among them.
std::string EnvironmentBehaviour(std::uint8_t index) {
  const char* variable = std::getenv("LUM_TEST_SERVER_BEHAVIOUR");
  if (variable == nullptr) return {};
  const std::string prefix = TestIndependentProgId(kServerKind, index) + "=";
  std::istringstream lines(variable);
  std::string behaviour;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) behaviour += line.substr(prefix.size()) + "\n";
  }
  return behaviour;
}

}  // namespace

// LUM_TEST_DISPLAY_NAME names every class of the process: the name a host lists before any
// behaviour file is loaded.
Behaviour ServerState::Default(std::uint8_t index) const {
  Behaviour behaviour;
  const char* name = std::getenv("LUM_TEST_DISPLAY_NAME");
  behaviour.displayName =
      Utf16FromUtf8(name != nullptr && *name != '\0' ? name : TestClassName(kServerKind, index));
  if (const auto error = ApplyBehaviour(EnvironmentBehaviour(index), behaviour)) {
    std::cerr << "test server: LUM_TEST_SERVER_BEHAVIOUR: " << *error << '\n';
  }
  return behaviour;
}

Behaviour ServerState::Configured(std::uint8_t index) const {
  std::lock_guard lock(mutex_);
  return classes_[index].configured;
}

void ServerState::Configure(std::uint8_t index, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  classes_[index].configured = std::move(behaviour);
}

void ServerState::Log(std::uint8_t index, const std::string& call) {
  std::lock_guard lock(mutex_);
  classes_[index].callLog += call + '\n';
}

std::string ServerState::CallLog(std::uint8_t index) const {
  std::lock_guard lock(mutex_);
  return classes_[index].callLog;
}

void ServerState::AddDelivered(std::uint8_t index, std::int64_t count) {
  std::lock_guard lock(mutex_);
  classes_[index].delivered += count;
}

std::int64_t ServerState::Delivered(std::uint8_t index) const {
  std::lock_guard lock(mutex_);
  return classes_[index].delivered;
}

void ServerState::Reset() {
  std::lock_guard lock(mutex_);
  ResetLocked();
}

void ServerState::ResetLocked() {
  for (std::size_t index = 0; index < classes_.size(); ++index) {
    classes_[index] = {Default(static_cast<std::uint8_t>(index)), {}, 0};
  }
}

}  // namespace test_server
