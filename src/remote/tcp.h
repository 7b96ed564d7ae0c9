// TCP for the remote connections: addresses as HOST:PORT, connecting within a time limit,
// listening, and the deadlines every wait of this library has.
#pragma once

#include <chrono>
#include <string>

namespace remote {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(long milliseconds) {
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}
// What is left until deadline, in milliseconds for poll: 0 once it passed.
int MillisecondsLeft(Deadline deadline);

// A connected, non-blocking socket to address ("host:port", "[v6]:port") by the deadline, or -1
// with the reason in *error.
int ConnectTcp(const std::string& address, Deadline deadline, std::string* error);

// A non-blocking listening socket at address; *bound is the address as bound (the port the
// system chose for port 0). Throws RemoteError.
int ListenTcp(const std::string& address, std::string* bound);

// The next connection of listener, non-blocking, with its peer as HOST:PORT; -1 when none.
int AcceptTcp(int listener, std::string* peer);

// The socket's peer as HOST:PORT, for the log.
std::string PeerAddress(int socket);

}  // namespace remote
