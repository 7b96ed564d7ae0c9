#include "event_socket.h"

#include <vector>

#include "access_token.h"
#include "live_view.h"

namespace lumplg {

namespace {

using nlohmann::json;

constexpr auto kTokenWait = 10 * kj::SECONDS;
constexpr auto kTellPace = 100 * kj::MILLISECONDS;
constexpr auto kViewPace = std::chrono::seconds(1);
constexpr std::size_t kMostMessageBytes = 64 * 1024;
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kNormalClosure = 1000;

std::string JsonText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> TextOf(kj::WebSocket::Message& message) {
  if (!message.is<kj::String>()) return std::nullopt;
  return std::string(message.get<kj::String>().cStr());
}

}  // namespace

EventSocket::EventSocket(kj::Own<kj::WebSocket> socket, kj::Timer& timer, std::string token,
                         bool authorized, Sources sources)
    : m_socket(kj::mv(socket)),
      m_timer(timer),
      m_token(std::move(token)),
      m_authorized(authorized),
      m_sources(std::move(sources)) {}

kj::Promise<void> EventSocket::Run() {
  kj::Promise<void> authorized = m_authorized ? kj::Promise<void>(kj::READY_NOW) : Authorize();
  return authorized
      .then([this]() -> kj::Promise<void> {
        if (!m_authorized) return kj::READY_NOW;
        m_told = m_sources.feed->Last();
        return Send(JsonText({{"type", "hello"}, {"status", m_sources.status()}}))
            .then([this] { return Listen().exclusiveJoin(Tell()); })
            .then([this] { return m_socket->close(kNormalClosure, "closed"); });
      })
      .catch_([](kj::Exception&&) {});  // a listener that went away ends its own socket only
}

kj::Promise<void> EventSocket::Authorize() {
  return m_timer.timeoutAfter(kTokenWait, m_socket->receive(kMostMessageBytes))
      .then([this](kj::WebSocket::Message message) -> kj::Promise<void> {
        const std::optional<std::string> text = TextOf(message);
        const json first = text ? json::parse(*text, nullptr, false) : json();
        const bool matches = first.is_object() && first.contains("token") &&
                             first["token"].is_string() &&
                             TokenMatches(first["token"].get<std::string>(), m_token);
        if (!matches) {
          return Refuse(kPolicyViolation,
                        "the first message must be {\"token\": TOKEN}, with the token of the "
                        "server's token file");
        }
        m_authorized = true;
        std::string wrong;
        if (!Take(*text, &wrong)) m_wrong = wrong;
        return kj::READY_NOW;
      });
}

kj::Promise<void> EventSocket::Listen() {
  return m_socket->receive(kMostMessageBytes)
      .then([this](kj::WebSocket::Message message) -> kj::Promise<void> {
        if (message.is<kj::WebSocket::Close>()) return kj::READY_NOW;
        const std::optional<std::string> text = TextOf(message);
        std::string wrong = "messages are JSON text";
        if (!text || !Take(*text, &wrong)) m_wrong = wrong;
        return Listen();
      });
}

bool EventSocket::Take(const std::string& text, std::string* error) {
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object()) {
    *error = "a message is a JSON object";
    return false;
  }
  for (const auto& [key, value] : message.items()) {
    if (key == "token") continue;
    if (key != "view") {
      *error = "unknown field \"" + key + "\"";
      return false;
    }
    if (value.is_null()) {
      m_view.reset();
      continue;
    }
    const bool valid = value.is_object() && value.size() == 2 && value.contains("seconds") &&
                       value["seconds"].is_number() && value.contains("columns") &&
                       value["columns"].is_number_integer();
    const double seconds = valid ? value["seconds"].get<double>() : 0;
    const std::int64_t columns = valid ? value["columns"].get<std::int64_t>() : 0;
    if (!valid || !(seconds >= 1 && seconds <= LiveView::kLongestWindow) || columns < 10 ||
        columns > LiveView::kMostColumns) {
      *error = "\"view\" is {\"seconds\": 1 to 60, \"columns\": 10 to 300} or null";
      return false;
    }
    m_view = ViewAsked{seconds, static_cast<int>(columns)};
    m_lastView = {};  // at once
  }
  return true;
}

kj::Promise<void> EventSocket::Tell() {
  return m_timer.afterDelay(kTellPace).then([this] {
    std::vector<std::string> texts;
    for (EventFeed::Message& message : m_sources.feed->After(m_told)) {
      m_told = message.seq;
      texts.push_back(std::move(message.text));
    }
    const auto now = std::chrono::steady_clock::now();
    if (m_view && now - m_lastView >= kViewPace) {
      m_lastView = now;
      json view = m_sources.view(m_view->seconds, m_view->columns);
      if (!view.is_null()) {
        view["type"] = "view";
        texts.push_back(JsonText(view));
      }
    }
    if (!m_wrong.empty()) {
      texts.push_back(JsonText({{"type", "error"}, {"error", m_wrong}}));
      m_wrong.clear();
    }
    kj::Promise<void> sent = kj::READY_NOW;
    for (std::string& text : texts) {
      sent = sent.then([this, text = std::move(text)]() mutable { return Send(std::move(text)); });
    }
    return sent.then([this] { return Tell(); });
  });
}

kj::Promise<void> EventSocket::Send(std::string text) {
  kj::String owned = kj::heapString(text.data(), text.size());
  kj::Promise<void> sent = m_socket->send(owned.asArray());
  return sent.attach(kj::mv(owned));
}

kj::Promise<void> EventSocket::Refuse(std::uint16_t code, const std::string& why) {
  return Send(JsonText({{"type", "error"}, {"error", why}})).then([this, code] {
    return m_socket->close(code, "refused");
  });
}

}  // namespace lumplg
