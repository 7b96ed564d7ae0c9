#include "event_feed.h"

namespace lumplg {

void EventFeed::Publish(nlohmann::json message) {
  std::lock_guard hold(m_mutex);
  message["seq"] = ++m_last;
  m_messages.push_back(
      {m_last, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  if (m_messages.size() > kKept) m_messages.pop_front();
}

std::vector<EventFeed::Message> EventFeed::After(std::uint64_t seq) const {
  std::lock_guard hold(m_mutex);
  std::vector<Message> after;
  for (const Message& message : m_messages) {
    if (message.seq > seq) after.push_back(message);
  }
  return after;
}

std::uint64_t EventFeed::Last() const {
  std::lock_guard hold(m_mutex);
  return m_last;
}

}  // namespace lumplg
