// What a test server keeps per class index beyond the life of its objects: the configured
// behaviour, the call log and the delivery count. One per loaded server.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "plugins/common/behaviour.h"

namespace test_server {

class ServerState {
 public:
  static ServerState& Get();

  // What a class behaves like before it is configured: its display name is its class name.
  Behaviour Default(std::uint8_t index) const;
  Behaviour Configured(std::uint8_t index) const;
  void Configure(std::uint8_t index, Behaviour behaviour);

  void Log(std::uint8_t index, const std::string& call);
  std::string CallLog(std::uint8_t index) const;
  void AddDelivered(std::uint8_t index, std::int64_t count);
  std::int64_t Delivered(std::uint8_t index) const;

  // Every class back to its default behaviour, an empty log and nothing delivered.
  void Reset();

  // Objects, class factories and server locks; each counts itself.
  std::atomic<int>& Live() { return live_; }

 private:
  struct ClassState {
    Behaviour configured;
    std::string callLog;
    std::int64_t delivered = 0;
  };

  ServerState();
  void ResetLocked();

  mutable std::mutex mutex_;
  std::array<ClassState, 256> classes_;  // (lock) by class index
  std::atomic<int> live_{0};
};

}  // namespace test_server
