#include "remote/agent_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/general/string_util.h"
#include "remote/identity.h"
#include "remote/protocol.h"
#include "remote/relay.h"
#include "remote/remote_error.h"
#include "remote/tls_connection.h"

namespace remote {

namespace {

constexpr std::size_t kMostQuotedBytes = 200;

// What an agent says goes into the host's messages printable and short: it is outside input.
std::string Printable(std::string_view text) {
  std::string printable;
  for (const char c : text.substr(0, kMostQuotedBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    printable += byte >= 0x20 && byte < 0x7f ? c : '?';
  }
  return printable;
}

// The host's identity from its keys folder; false with the reason in *error.
bool HostIdentity(Identity* identity, std::string* error) {
  try {
    *identity = LoadIdentity(KeysFolder(""));
    return true;
  } catch (const RemoteError& failure) {
    *error = failure.what();
    return false;
  }
}

// A connection to the agent that sent request and read its answer by the deadline.
HRESULT Request(const AgentPeer& agent, const Identity& identity, const std::string& request,
                Deadline deadline, std::unique_ptr<TlsConnection>* connection, std::string* answer,
                std::string* error) {
  if (!IsFingerprint(agent.fingerprint)) {
    *error = "the agent's fingerprint is not of the form SHA256: and 64 lower-case hex digits";
    return E_INVALIDARG;
  }
  std::string why;
  const int socket = ConnectTcp(agent.address, deadline, &why);
  const auto lost = [&](const std::string& what) {
    *error = what;
    return Clock::now() >= deadline ? RPC_E_TIMEOUT : RPC_E_DISCONNECTED;
  };
  if (socket < 0) return lost(why);
  std::string seen;
  auto made = TlsConnection::Handshake(socket, TlsSide::kClient, identity, {agent.fingerprint},
                                       deadline, -1, &seen, &why);
  if (!made && !seen.empty() && seen != agent.fingerprint) {
    return lost("the agent at " + agent.address + " showed the certificate " + seen + ", not " +
                agent.fingerprint);
  }
  if (!made) return lost("no TLS connection to the agent at " + agent.address + ": " + why);
  if (!made->WriteAll(request + "\n", deadline) ||
      made->ReadLine(kMostAnswerBytes, deadline, answer) != Io::kDone) {
    // TLS 1.3 tells a client that the agent refused its certificate only here.
    return lost("no answer from the agent at " + agent.address + ": " + made->Error());
  }
  *connection = std::move(made);
  return S_OK;
}

class AgentObject : public RemoteObject {
 public:
  AgentObject(AgentPeer agent, Identity identity, std::string token,
              std::unique_ptr<TlsConnection> control)
      : m_agent(std::move(agent)),
        m_identity(std::move(identity)),
        m_token(std::move(token)),
        m_control(std::move(control)),
        m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    m_thread = std::thread([this] { Watch(); });
  }

  // Closing the control connection has the agent end the surrogate.
  ~AgentObject() override {
    m_leaving.store(true);
    Wake();
    m_thread.join();
    close(m_wake);
  }

  HRESULT Connect(DWORD limitMs, int* socket, std::string* error) override {
    *socket = -1;
    if (m_killed.load() || Ended()) {
      *error = "the object's surrogate on the agent at " + m_agent.address + " has ended";
      return RPC_E_DISCONNECTED;
    }
    std::unique_ptr<TlsConnection> connection;
    std::string answer;
    const HRESULT hr = Request(m_agent, m_identity, "ATTACH " + m_token, After(limitMs),
                               &connection, &answer, error);
    if (FAILED(hr)) return hr;
    if (answer != "OK") {
      *error = "the agent at " + m_agent.address + " refused the connection: " + Printable(answer);
      return RPC_E_DISCONNECTED;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      *error = "cannot make a local socket";
      return E_FAIL;
    }
    auto relay = std::make_unique<Relay>(std::move(connection), ends[0]);
    std::lock_guard lock(m_mutex);
    m_relays.remove_if([](const std::unique_ptr<Relay>& each) { return each->Ended(); });
    m_relays.push_back(std::move(relay));
    *socket = ends[1];
    return S_OK;
  }

  HRESULT WaitEnded(DWORD milliseconds, std::string* how) override {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return m_how.has_value(); })) {
      return S_FALSE;
    }
    *how = *m_how;
    return S_OK;
  }

  void Kill() override {
    m_killed.store(true);
    Wake();
  }

 private:
  bool Ended() {
    std::lock_guard lock(m_mutex);
    return m_how.has_value();
  }

  void Wake() {
    const std::uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {
      // Only a full counter fails, and then the thread is woken already.
    }
  }

  void End(const std::string& how) {
    std::lock_guard lock(m_mutex);
    if (!m_how) m_how = how;
    m_changed.notify_all();
  }

  // The control connection: heartbeats both ways, the kill, and the agent's word on the end.
  void Watch() {
    const std::string why = WatchUntilEnd();
    if (!why.empty()) End(why);
  }

  // How the object ended, or empty when this side left first.
  std::string WatchUntilEnd() {
    const auto lost = [this](const std::string& reason) {
      return "connection to " + m_agent.address + " lost: " + reason;
    };
    Deadline heard = Clock::now();
    Deadline nextBeat = Clock::now();
    bool killSent = false;
    while (!m_leaving.load()) {
      if (m_killed.load() && !killSent) {
        killSent = true;
        if (!m_control->WriteAll("KILL\n", After(kSilenceLimitMs))) return lost(m_control->Error());
      }
      if (Clock::now() >= nextBeat) {
        if (!m_control->WriteAll("BEAT\n", After(kSilenceLimitMs))) return lost(m_control->Error());
        nextBeat = After(kHeartbeatMs);
      }
      if (Clock::now() - heard > std::chrono::milliseconds(kSilenceLimitMs)) {
        return lost("no heartbeat for " + std::to_string(kSilenceLimitMs / 1000) + " s");
      }
      std::string line;
      Io status;
      while ((status = m_control->TryReadLine(kMostAnswerBytes, &line)) == Io::kDone) {
        const auto [word, rest] = SplitWord(line);
        if (word == "BEAT") heard = Clock::now();
        if (word == "ENDED") return Printable(Unescape(rest).value_or("ended"));
      }
      if (status == Io::kClosed) return lost("closed by the agent");
      if (status == Io::kFailed) return lost(m_control->Error());
      pollfd ready[2] = {{m_control->Socket(), m_control->ReadWants(), 0}, {m_wake, POLLIN, 0}};
      poll(ready, 2, MillisecondsLeft(nextBeat));
      std::uint64_t count = 0;
      if (read(m_wake, &count, sizeof count) < 0) {
        // Not woken: the socket or the beat's time.
      }
    }
    return "";
  }

  const AgentPeer m_agent;
  const Identity m_identity;
  const std::string m_token;
  const std::unique_ptr<TlsConnection> m_control;  // on the watching thread only
  const int m_wake;
  std::atomic<bool> m_leaving{false};
  std::atomic<bool> m_killed{false};

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<std::string> m_how;            // (m_mutex) once the object ended
  std::list<std::unique_ptr<Relay>> m_relays;  // (m_mutex)
  std::thread m_thread;
};

bool IsToken(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool ParseClass(const std::string& answer, RemoteClass* described) {
  std::vector<std::string> fields;
  std::string rest = answer;
  while (!rest.empty() && fields.size() <= 6) {
    auto [word, after] = SplitWord(rest);
    fields.push_back(std::move(word));
    rest = std::move(after);
  }
  if (fields.size() != 6 || fields[0] != "CLASS" || !ParseGuid(fields[1], &described->clsid) ||
      (fields[2] != "events" && fields[2] != "data")) {
    return false;
  }
  described->events = fields[2] == "events";
  std::u16string* texts[] = {&described->className, &described->progId,
                             &described->versionIndependentProgId};
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::string> text = Unescape(fields[3 + i]);
    if (!text) return false;
    *texts[i] = kstringutil::FromUtf8(*text);
  }
  return true;
}

}  // namespace

HRESULT DescribeClass(const AgentPeer& agent, const std::string& clsidOrProgId, DWORD limitMs,
                      RemoteClass* described, std::string* error) {
  const Deadline deadline = After(limitMs);
  if (clsidOrProgId.empty() || clsidOrProgId.size() > kMostRequestBytes - 16 ||
      Escape(clsidOrProgId) != "=" + clsidOrProgId) {
    *error = "not a CLSID or ProgID: " + Printable(clsidOrProgId);
    return E_INVALIDARG;
  }
  Identity identity;
  if (!HostIdentity(&identity, error)) return E_FAIL;
  std::unique_ptr<TlsConnection> connection;
  std::string answer;
  const HRESULT hr =
      Request(agent, identity, "DESCRIBE " + clsidOrProgId, deadline, &connection, &answer, error);
  if (FAILED(hr)) return hr;
  if (answer.starts_with("ERR ")) {
    *error = "the agent at " + agent.address + ": " + Printable(answer.substr(4));
    return REGDB_E_CLASSNOTREG;
  }
  if (!ParseClass(answer, described)) {
    *error = "the agent at " + agent.address + " answered out of turn: " + Printable(answer);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT RemoteObject::Create(const AgentPeer& agent, REFCLSID clsid, REFIID riid, DWORD limitMs,
                             std::unique_ptr<RemoteObject>* object, std::string* error) {
  const Deadline deadline = After(limitMs);
  Identity identity;
  if (!HostIdentity(&identity, error)) return E_FAIL;
  std::unique_ptr<TlsConnection> connection;
  std::string answer;
  const HRESULT hr =
      Request(agent, identity, "CREATE " + RegistryFormOf(clsid) + " " + RegistryFormOf(riid),
              deadline, &connection, &answer, error);
  if (FAILED(hr)) return hr;
  const auto [word, token] = SplitWord(answer);
  if (word == "ERR") {
    *error = "the agent at " + agent.address + ": " + Printable(token);
    return CO_E_SERVER_EXEC_FAILURE;
  }
  if (word != "TOKEN" || !IsToken(token)) {
    *error = "the agent at " + agent.address + " answered out of turn: " + Printable(answer);
    return E_FAIL;
  }
  try {
    *object =
        std::make_unique<AgentObject>(agent, std::move(identity), token, std::move(connection));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace remote
