// What `lumplg serve` tells its event listeners: state changes, outages, problems and markers,
// each a JSON message with a number that grows by one, kept for a while so that a listener
// that looks now and then sees every message since its last look.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumplg {

class EventFeed {
 public:
  struct Message {
    std::uint64_t seq;
    std::string text;  // JSON
  };

  // [any thread] Adds "seq" to message and keeps it; the oldest go beyond kKept.
  void Publish(nlohmann::json message);
  // [any thread] The messages after seq (0: all that are kept), oldest first.
  std::vector<Message> After(std::uint64_t seq) const;
  // [any thread] The seq of the newest message, 0 before the first.
  std::uint64_t Last() const;

  static constexpr std::size_t kKept = 1000;

 private:
  mutable std::mutex m_mutex;
  std::deque<Message> m_messages;  // (m_mutex)
  std::uint64_t m_last = 0;        // (m_mutex)
};

}  // namespace lumplg
