// The agent: serves the classes of the two plug-in categories in this machine's registry to
// the hosts whose certificates it was told to trust, each object in a surrogate of its own,
// which it ends once the host's control connection closes, fails or falls silent.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/surrogate_api.h"
#include "remote/identity.h"
#include "remote/protocol.h"
#include "remote/relay.h"

namespace remote {

// The authorised hosts: a fingerprint a line, then optionally the host's name for the log;
// '#' starts a comment. Throws RemoteError naming the line that is none of these.
std::map<std::string, std::string> ReadAuthorizedHosts(const std::filesystem::path& file);

struct AgentOptions {
  std::string listen;  // HOST:PORT
  Identity identity;
  std::map<std::string, std::string> authorized;  // fingerprint: name
  std::string surrogateProgram;
  // This machine's settings folder of a class, which its plug-ins load and save their settings
  // in: the folder a host names lies on the host's machine. Empty: the host's is used.
  std::function<std::string(const CLSID&)> settingsFolderOf;
  std::function<void(const std::string&)> log;  // one line, without its end
  long heartbeatMs = kHeartbeatMs;
  long silenceLimitMs = kSilenceLimitMs;
};

class AgentServer {
 public:
  // Listens at once; throws RemoteError.
  explicit AgentServer(AgentOptions options);
  // Run must have returned, if it ran.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Where it listens, as bound.
  const std::string& Address() const { return m_address; }
  // Serves until Stop; every surrogate has ended when it returns.
  void Run();
  // From any thread, or a signal handler.
  void Stop();
  // The objects whose surrogates run.
  std::size_t Objects() const;

 private:
  struct Object {
    std::string token;
    std::string fingerprint;  // of the host that made it
    CoSurrogateProcess* process = nullptr;
  };
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Serve(int socket, const std::string& peer);
  void Answer(std::unique_ptr<TlsConnection> connection, const std::string& host);
  void Describe(TlsConnection& connection, const std::string& name);
  void Create(TlsConnection& connection, const std::string& arguments, const std::string& host);
  void Attach(std::unique_ptr<TlsConnection> connection, const std::string& token,
              const std::string& host);
  // Keeps the surrogate while its control connection lives; gives why that ended, with
  // *stopping set when the agent stops.
  std::string Control(TlsConnection& connection, CoSurrogateProcess* process, bool* stopping);
  void Forget(const std::string& token);
  void Log(const std::string& line) const;
  void PruneWorkers();

  const AgentOptions m_options;
  const std::set<std::string> m_pins;
  std::string m_address;
  int m_listener = -1;
  int m_stop = -1;  // an eventfd, readable once the agent stops

  mutable std::mutex m_mutex;
  std::vector<Object> m_objects;               // (m_mutex)
  std::list<std::unique_ptr<Relay>> m_relays;  // (m_mutex)
  std::list<Worker> m_workers;                 // on Run's thread only
};

}  // namespace remote
