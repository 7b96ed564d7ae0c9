// One listener of GET /api/v1/events: a WebSocket that carries, as JSON text messages, what the
// server's event feed publishes (state changes, outages, problems, markers) as it happens, and,
// when the listener asks for it, the live view of the recording once a second.
//
// A browser cannot set the Authorization header on a WebSocket: a listener that came without
// it sends the token as its first message, {"token": "..."}, and hears nothing before. From the
// listener: {"view": {"seconds": S, "columns": C}} asks for the view, {"view": null} ends it;
// the first message may carry both.
#pragma once

#include <kj/async.h>
#include <kj/compat/http.h>
#include <kj/timer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "event_feed.h"

namespace lumplg {

class EventSocket {
 public:
  struct Sources {
    const EventFeed* feed;
    std::function<nlohmann::json()> status;  // what the first message after the token tells
    // The view of the running or last recording, or null when there is none.
    std::function<nlohmann::json(double seconds, int columns)> view;
  };

  // authorized: the upgrade request carried the token already.
  EventSocket(kj::Own<kj::WebSocket> socket, kj::Timer& timer, std::string token, bool authorized,
              Sources sources);

  // Until the listener closes or goes away, or is refused.
  kj::Promise<void> Run();

 private:
  struct ViewAsked {
    double seconds;
    int columns;
  };

  kj::Promise<void> Authorize();
  kj::Promise<void> Listen();
  kj::Promise<void> Tell();
  // A listener's message; false with *error when it is not one.
  bool Take(const std::string& text, std::string* error);
  kj::Promise<void> Send(std::string text);
  kj::Promise<void> Refuse(std::uint16_t code, const std::string& why);

  kj::Own<kj::WebSocket> m_socket;
  kj::Timer& m_timer;
  const std::string m_token;
  bool m_authorized;
  Sources m_sources;
  std::uint64_t m_told = 0;  // the feed's seq last sent
  std::optional<ViewAsked> m_view;
  std::chrono::steady_clock::time_point m_lastView;
  std::string m_wrong;  // what the last message got wrong, told by Tell
};

}  // namespace lumplg
