/*
 * Opens, accepts and names TCP sockets for addresses written as HOST:PORT. Connecting and
 * listening both go through Resolve, which splits the text and asks the system's resolver. Sockets
 * come back non-blocking and close-on-exec, and belong to the caller. Failures are told in three
 * ways: ConnectTcp returns -1 and fills *error, ListenTcp throws, AcceptTcp just returns -1.
 */
#include "remote/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "remote/remote_error.h"

namespace remote {

namespace {

constexpr int kBacklog = 64;

struct HostPort {
  std::string host, port;
};

// "host:port" or "[v6]:port"; false for anything else.
bool Split(const std::string& address, HostPort* parts) {
  // The last colon parts host and port: "[::1]:80" gives "::1" and "80". A bare "::1:80" is
  // refused below, since its host part would still hold colons.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  std::string host = address.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  const std::string port = address.substr(colon + 1);
  // At most five digits reach stoi, so it cannot overflow: 99999 is converted and then refused.
  // Port 0 passes.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return false;
  }
  *parts = {host, port};
  return true;
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddressList Resolve(const std::string& address, bool passive, std::string* error) {
  HostPort parts;
  if (!Split(address, &parts)) {
    *error = "not an address of the form HOST:PORT: " + address.substr(0, 80);
    return {nullptr, freeaddrinfo};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG leaves out address families for which this machine has no address configured.
  hints.ai_flags = passive ? AI_PASSIVE : AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found);
  if (status != 0) *error = "cannot resolve " + address + ": " + gai_strerror(status);
  // The list frees itself; on failure it holds null, for which unique_ptr does not call
  // freeaddrinfo.
  return {status == 0 ? found : nullptr, freeaddrinfo};
}

// IPv6 addresses get brackets, so the result is again in the form Split reads. Ports are stored in
// network byte order, hence ntohs.
std::string Name(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Small messages (requests, heartbeats, calls) go at once.
void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The socket connected to one of the address's forms by the deadline, else -1.
int ConnectOne(const addrinfo& to, Deadline deadline, std::string* error) {
  const int fd = socket(to.ai_family, to.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::generic_category().message(errno);
    return -1;
  }
  // The socket is non-blocking, so EINPROGRESS is the usual answer and means that the outcome is
  // to be waited for.
  if (connect(fd, to.ai_addr, to.ai_addrlen) != 0 && errno != EINPROGRESS) {
    *error = std::generic_category().message(errno);
    close(fd);
    return -1;
  }
  pollfd ready{fd, POLLOUT, 0};
  int polled = 0;
  // The time left is worked out anew after each signal, so interruptions do not stretch the wait.
  while ((polled = poll(&ready, 1, MillisecondsLeft(deadline))) < 0 && errno == EINTR) {
  }
  // A socket also becomes ready when its connection failed; SO_ERROR tells the two apart, with 0
  // for success.
  int failure = 0;
  socklen_t size = sizeof failure;
  if (polled == 0) {
    *error = "no connection within the time limit";
  } else if (polled < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 ||
             failure != 0) {
    *error = std::generic_category().message(failure != 0 ? failure : errno);
  } else {
    NoDelay(fd);
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

// A deadline already past gives 0, so poll looks once and returns; a negative value would make it
// wait without end. The upper bound of 2^30 ms, about 12 days, keeps the cast within int.
int MillisecondsLeft(Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// The addresses are tried in the resolver's order against one common deadline, so a slow one
// leaves less time for the next. *error ends up with the last attempt's reason.
int ConnectTcp(const std::string& address, Deadline deadline, std::string* error) {
  const AddressList found = Resolve(address, false, error);
  for (const addrinfo* to = found.get(); to != nullptr; to = to->ai_next) {
    const int fd = ConnectOne(*to, deadline, error);
    if (fd >= 0) return fd;
  }
  // If resolving failed, found is null and Resolve's own message stands.
  if (found) *error = "cannot connect to " + address + ": " + *error;
  return -1;
}

// Binds the first address found and no other.
int ListenTcp(const std::string& address, std::string* bound) {
  std::string error;
  const AddressList found = Resolve(address, true, &error);
  if (!found) throw RemoteError(error);
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets a restarted listener bind while old connections on the port are still in
  // TIME_WAIT; it has to be set before bind.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) {
    // The reason is taken before close, which may change errno.
    const std::string why = std::generic_category().message(errno);
    if (fd >= 0) close(fd);
    throw RemoteError("cannot listen on " + address + ": " + why);
  }
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  // Asks the socket itself: for port 0 the system picks a free port, which only the bound socket
  // knows.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  *bound = Name(reinterpret_cast<const sockaddr*>(&local));
  return fd;
}

int AcceptTcp(int listener, std::string* peer) {
  // The new socket does not inherit the listener's flags on Linux, so they are given again. With a
  // non-blocking listener, -1 may just mean that no connection is waiting.
  const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  NoDelay(fd);
  *peer = PeerAddress(fd);
  return fd;
}

std::string PeerAddress(int socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  // A peer that has already gone has no address to give; "?" then stands in its place.
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "?";
  return Name(reinterpret_cast<const sockaddr*>(&peer));
}

}  // namespace remote
