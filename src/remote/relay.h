// Carries bytes both ways between a TLS connection and a local stream socket, on a thread of
// its own, until either side closes or fails: then both are ended. Each direction holds at
// most a fixed amount in transit, so a side that stalls stops the other from reading, never
// makes the relay grow.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "remote/tls_connection.h"

namespace remote {

class Relay {
 public:
  // Takes both; the bytes the connection read past its last line go to the local side first.
  Relay(std::unique_ptr<TlsConnection> connection, int localSocket);
  // Ends both sides, if they are not ended yet, and waits for the thread.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool Ended() const { return m_ended.load(); }

  // Bytes held in transit per direction at most.
  static constexpr std::size_t kTransitBytes = 64 * 1024;

 private:
  void Run();

  std::unique_ptr<TlsConnection> m_connection;
  int m_local;
  int m_stop;  // an eventfd: readable once the relay is to end
  std::atomic<bool> m_ended{false};
  std::thread m_thread;
};

}  // namespace remote
