#include "remote/agent_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>

#include "com/plugin_interfaces.h"
#include "host/general/string_util.h"
#include "platform/com_api.h"
#include "remote/agent_client.h"
#include "remote/remote_error.h"
#include "remote/tcp.h"

namespace remote {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMostHostsFileBytes = 1 << 20;
// How often a control connection looks whether its surrogate ended.
constexpr int kLookMs = 100;
constexpr DWORD kStopWaitMs = 2000;

std::string MakeToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw RemoteError("cannot make a token: no random source");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xf];
  }
  return token;
}

// In the same time wherever the texts differ.
bool SameToken(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char differences = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    differences |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return differences == 0;
}

struct ClassSearch {
  CLSID clsid;
  bool found = false;
  std::u16string className;
};

// The class when one of the two categories holds it; false with *error otherwise.
bool FindServed(REFCLSID clsid, RemoteClass* served, std::string* error) {
  for (const bool events : {true, false}) {
    ClassSearch search;
    search.clsid = clsid;
    const auto visit = [](void* context, REFCLSID each, const char16_t* name) {
      auto* wanted = static_cast<ClassSearch*>(context);
      if (each != wanted->clsid || wanted->found) return;
      wanted->found = true;
      wanted->className = name != nullptr ? name : u"";
    };
    const CATID& category =
        events ? CATID_LumExternalEventGenerators : CATID_LumExternalDataGenerators;
    if (FAILED(CoEnumClassesOfCategory(category, visit, &search))) {
      *error = "the agent cannot read its registry";
      return false;
    }
    if (!search.found) continue;
    char16_t* progId = nullptr;
    CoGetVersionIndependentProgId(clsid, &progId);
    served->clsid = clsid;
    served->events = events;
    served->className = search.className;
    served->versionIndependentProgId = progId != nullptr ? progId : u"";
    CoTaskMemFree(progId);
    return true;
  }
  *error = "the agent serves no plug-in of the class " + RegistryFormOf(clsid);
  return false;
}

// A ProgID is an identifier: printable ASCII without spaces.
bool IsProgIdText(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

std::string Utf8(const std::u16string& text) { return kstringutil::ToUtf8(text); }

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::map<std::string, std::string> ReadAuthorizedHosts(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error) ||
      std::filesystem::file_size(file, error) > kMostHostsFileBytes || error) {
    throw RemoteError("cannot read the authorised hosts " + file.string() +
                      ": no regular file of at most 1 MiB");
  }
  std::ifstream in(file);
  std::map<std::string, std::string> hosts;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::size_t end = line.find_first_of(" \t");
    const std::string fingerprint = line.substr(0, end);
    if (!IsFingerprint(fingerprint)) {
      throw RemoteError(file.string() + ":" + std::to_string(number) +
                        ": not a fingerprint (SHA256: and 64 lower-case hex digits)");
    }
    hosts[fingerprint] = end == std::string::npos ? "" : Trimmed(line.substr(end));
  }
  if (in.bad()) throw RemoteError("cannot read the authorised hosts " + file.string());
  return hosts;
}

AgentServer::AgentServer(AgentOptions options)
    : m_options(std::move(options)), m_pins([this] {
        std::set<std::string> pins;
        for (const auto& [fingerprint, name] : m_options.authorized) pins.insert(fingerprint);
        return pins;
      }()) {
  m_listener = ListenTcp(m_options.listen, &m_address);
  m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stop < 0) {
    close(m_listener);
    throw RemoteError("cannot make the agent's stop signal");
  }
}

AgentServer::~AgentServer() {
  close(m_listener);
  close(m_stop);
}

void AgentServer::Stop() {
  const std::uint64_t one = 1;
  if (write(m_stop, &one, sizeof one) < 0) {
    // Only a full counter fails, and then the agent is stopping already.
  }
}

std::size_t AgentServer::Objects() const {
  std::lock_guard lock(m_mutex);
  return m_objects.size();
}

void AgentServer::Log(const std::string& line) const {
  static std::mutex logMutex;
  std::lock_guard lock(logMutex);
  if (m_options.log) m_options.log(line);
}

void AgentServer::Run() {
  while (true) {
    pollfd ready[2] = {{m_listener, POLLIN, 0}, {m_stop, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0 && errno != EINTR) break;
    if (ready[1].revents != 0) break;
    std::string peer;
    const int socket = AcceptTcp(m_listener, &peer);
    if (socket < 0) continue;
    PruneWorkers();
    Worker& worker = m_workers.emplace_back();
    worker.thread = std::thread([this, socket, peer, &worker] {
      Serve(socket, peer);
      worker.done.store(true);
    });
  }
  // Every worker sees the stop: each control connection ends its surrogate.
  for (Worker& worker : m_workers) worker.thread.join();
  m_workers.clear();
  std::list<std::unique_ptr<Relay>> relays;
  {
    std::lock_guard lock(m_mutex);
    relays.swap(m_relays);
  }
}

void AgentServer::PruneWorkers() {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if (!it->done.load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = m_workers.erase(it);
  }
  std::lock_guard lock(m_mutex);
  m_relays.remove_if([](const std::unique_ptr<Relay>& relay) { return relay->Ended(); });
}

void AgentServer::Serve(int socket, const std::string& peer) {
  std::string fingerprint, error;
  auto connection = TlsConnection::Handshake(socket, TlsSide::kServer, m_options.identity, m_pins,
                                             After(kRequestLimitMs), m_stop, &fingerprint, &error);
  if (!connection) {
    Log("refused " + peer + ": " + error);
    return;
  }
  const std::string& name = m_options.authorized.at(fingerprint);
  Answer(std::move(connection), (name.empty() ? "" : name + " ") + fingerprint + " at " + peer);
}

void AgentServer::Answer(std::unique_ptr<TlsConnection> connection, const std::string& host) {
  std::string line;
  if (connection->ReadLine(kMostRequestBytes, After(kRequestLimitMs), &line) != Io::kDone) {
    Log("no request from " + host + ": " + connection->Error());
    return;
  }
  const auto [request, arguments] = SplitWord(line);
  if (request == "DESCRIBE") {
    Describe(*connection, arguments);
  } else if (request == "CREATE") {
    Create(*connection, arguments, host);
  } else if (request == "ATTACH") {
    Attach(std::move(connection), arguments, host);
  } else {
    connection->WriteAll("ERR no such request\n", After(kRequestLimitMs));
  }
}

void AgentServer::Describe(TlsConnection& connection, const std::string& name) {
  CLSID clsid{};
  RemoteClass served;
  std::string error;
  bool found = false;
  if (ParseGuid(name, &clsid)) {
    found = FindServed(clsid, &served, &error);
  } else if (IsProgIdText(name) &&
             SUCCEEDED(CLSIDFromProgID(kstringutil::FromUtf8(name).c_str(), &clsid))) {
    found = FindServed(clsid, &served, &error);
    served.progId = kstringutil::FromUtf8(name);
  } else {
    error = "the agent has no class of that name";
  }
  const std::string answer =
      found ? "CLASS " + RegistryFormOf(served.clsid) + (served.events ? " events " : " data ") +
                  Escape(Utf8(served.className)) + " " + Escape(Utf8(served.progId)) + " " +
                  Escape(Utf8(served.versionIndependentProgId))
            : "ERR " + error;
  connection.WriteAll(answer + "\n", After(kRequestLimitMs));
}

void AgentServer::Create(TlsConnection& connection, const std::string& arguments,
                         const std::string& host) {
  const auto [clsidText, iidText] = SplitWord(arguments);
  CLSID clsid{};
  IID iid{};
  RemoteClass served;
  std::string error;
  if (!ParseGuid(clsidText, &clsid) || !ParseGuid(iidText, &iid)) {
    error = "a CREATE names a CLSID and an IID";
  } else if (!FindServed(clsid, &served, &error)) {
  } else if (iid != (served.events ? IID_IExternalEventGenerator : IID_IExternalDataGenerator)) {
    error = "the class " + RegistryFormOf(clsid) + " gives only its category's interface";
  }
  Object object;
  const std::string& program = m_options.surrogateProgram;
  const std::string clsidForm = RegistryFormOf(clsid), iidForm = RegistryFormOf(iid);
  const std::string settings =
      m_options.settingsFolderOf ? m_options.settingsFolderOf(clsid) : std::string();
  const char* args[] = {program.c_str(), clsidForm.c_str(), iidForm.c_str(),
                        settings.empty() ? nullptr : settings.c_str(), nullptr};
  if (error.empty() && FAILED(CoStartSurrogate(program.c_str(), args, &object.process))) {
    error = "the agent cannot start the surrogate " + program;
  }
  if (!error.empty()) {
    connection.WriteAll("ERR " + error + "\n", After(kRequestLimitMs));
    return;
  }
  object.token = MakeToken();
  object.fingerprint = connection.PeerFingerprint();
  {
    std::lock_guard lock(m_mutex);
    m_objects.push_back(object);
  }
  Log("created " + clsidForm + " for " + host);
  bool stopping = false;
  const std::string why =
      connection.WriteAll("TOKEN " + object.token + "\n", After(kRequestLimitMs))
          ? Control(connection, object.process, &stopping)
          : "the control connection failed: " + connection.Error();
  Forget(object.token);
  if (stopping) {
    CoKillSurrogate(object.process);
    char* how = nullptr;
    CoWaitSurrogate(object.process, kStopWaitMs, &how);
    CoTaskMemFree(how);
  }
  CoReleaseSurrogate(object.process);
  Log("ended the surrogate of " + clsidForm + " for " + host + ": " + why);
}

std::string AgentServer::Control(TlsConnection& connection, CoSurrogateProcess* process,
                                 bool* stopping) {
  const auto beat = std::chrono::milliseconds(m_options.heartbeatMs);
  const auto silence = std::chrono::milliseconds(m_options.silenceLimitMs);
  Deadline heard = Clock::now();
  Deadline nextBeat = Clock::now();
  while (true) {
    char* how = nullptr;
    if (CoWaitSurrogate(process, 0, &how) == S_OK) {
      const std::string ended = how != nullptr ? how : "ended";
      CoTaskMemFree(how);
      connection.WriteAll("ENDED " + Escape(ended) + "\n", Clock::now() + beat);
      return "it " + ended;
    }
    if (Clock::now() >= nextBeat) {
      if (!connection.WriteAll("BEAT\n", Clock::now() + silence)) {
        return "the control connection failed: " + connection.Error();
      }
      nextBeat = Clock::now() + beat;
    }
    if (Clock::now() - heard > silence) {
      return "no heartbeat from the host for " + std::to_string(m_options.silenceLimitMs) + " ms";
    }
    std::string line;
    Io status;
    while ((status = connection.TryReadLine(kMostRequestBytes, &line)) == Io::kDone) {
      heard = Clock::now();
      if (line == "KILL") CoKillSurrogate(process);
    }
    if (status == Io::kClosed) return "the control connection closed";
    if (status == Io::kFailed) return "the control connection failed: " + connection.Error();
    pollfd ready[2] = {{connection.Socket(), connection.ReadWants(), 0}, {m_stop, POLLIN, 0}};
    const int wait = std::min(kLookMs, MillisecondsLeft(nextBeat));
    if (poll(ready, 2, wait) < 0 && errno != EINTR) return "poll failed";
    if (ready[1].revents != 0) {
      *stopping = true;
      return "the agent stops";
    }
  }
}

void AgentServer::Forget(const std::string& token) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_objects, [&](const Object& object) { return object.token == token; });
}

void AgentServer::Attach(std::unique_ptr<TlsConnection> connection, const std::string& token,
                         const std::string& host) {
  bool found = false;
  int socket = -1;
  HRESULT hr = E_FAIL;
  {
    std::lock_guard lock(m_mutex);
    for (const Object& object : m_objects) {
      // A token serves only the host that made the object.
      if (!SameToken(token, object.token) || object.fingerprint != connection->PeerFingerprint()) {
        continue;
      }
      found = true;
      hr = CoConnectSurrogate(object.process, &socket);
    }
  }
  if (!found || FAILED(hr)) {
    if (!found) Log("refused an ATTACH of " + host + ": no object of that token for that host");
    connection->WriteAll(found ? "ERR the surrogate cannot be reached\n" : "ERR no such object\n",
                         After(kRequestLimitMs));
    return;
  }
  if (!connection->WriteAll("OK\n", After(kRequestLimitMs))) {
    close(socket);
    return;
  }
  auto relay = std::make_unique<Relay>(std::move(connection), socket);
  std::lock_guard lock(m_mutex);
  m_relays.push_back(std::move(relay));
}

}  // namespace remote
