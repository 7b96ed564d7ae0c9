#include "remote/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace remote {

namespace {

// Bytes on their way from one side to the other, at most Relay::kTransitBytes.
struct Transit {
  std::string bytes;
  bool sourceClosed = false;
  std::size_t Room() const {
    return bytes.size() < Relay::kTransitBytes ? Relay::kTransitBytes - bytes.size() : 0;
  }
};

// One pass over the four moves, none of which waits; false once a side failed or, with
// nothing left in transit towards it, the other side closed.
class Pass {
 public:
  Pass(TlsConnection& connection, int local) : m_connection(connection), m_local(local) {}

  bool Run(Transit* toLocal, Transit* toRemote, bool* moved) {
    *moved = false;
    return FromRemote(toLocal, moved) && ToLocal(toLocal, moved) && FromLocal(toRemote, moved) &&
           ToRemote(toRemote, moved) && !(toLocal->sourceClosed && toLocal->bytes.empty()) &&
           !(toRemote->sourceClosed && toRemote->bytes.empty());
  }

 private:
  bool FromRemote(Transit* transit, bool* moved) {
    while (!transit->sourceClosed && transit->Room() > 0) {
      char piece[16 * 1024];
      std::size_t count = 0;
      const Io status =
          m_connection.ReadSome(piece, std::min(sizeof piece, transit->Room()), &count);
      if (status == Io::kWouldBlock) return true;
      if (status == Io::kFailed) return false;
      if (status == Io::kClosed) {
        transit->sourceClosed = true;
        return true;
      }
      transit->bytes.append(piece, count);
      *moved = true;
    }
    return true;
  }

  bool ToRemote(Transit* transit, bool* moved) {
    while (!transit->bytes.empty()) {
      std::size_t count = 0;
      const Io status =
          m_connection.WriteSome(transit->bytes.data(), transit->bytes.size(), &count);
      if (status == Io::kWouldBlock) return true;
      if (status != Io::kDone) return false;
      transit->bytes.erase(0, count);
      *moved = true;
    }
    return true;
  }

  bool FromLocal(Transit* transit, bool* moved) {
    while (!transit->sourceClosed && transit->Room() > 0) {
      char piece[16 * 1024];
      const ssize_t got = recv(m_local, piece, std::min(sizeof piece, transit->Room()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (got == 0) {
        transit->sourceClosed = true;
        return true;
      }
      transit->bytes.append(piece, static_cast<std::size_t>(got));
      *moved = true;
    }
    return true;
  }

  bool ToLocal(Transit* transit, bool* moved) {
    while (!transit->bytes.empty()) {
      const ssize_t sent =
          send(m_local, transit->bytes.data(), transit->bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      transit->bytes.erase(0, static_cast<std::size_t>(sent));
      *moved = true;
    }
    return true;
  }

  TlsConnection& m_connection;
  int m_local;
};

}  // namespace

Relay::Relay(std::unique_ptr<TlsConnection> connection, int localSocket)
    : m_connection(std::move(connection)),
      m_local(localSocket),
      m_stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  fcntl(m_local, F_SETFL, fcntl(m_local, F_GETFL) | O_NONBLOCK);
  m_thread = std::thread([this] { Run(); });
}

Relay::~Relay() {
  const std::uint64_t one = 1;
  if (write(m_stop, &one, sizeof one) < 0) {
    // Without the eventfd the relay still ends with either side; nothing else to do.
  }
  m_thread.join();
  close(m_stop);
  close(m_local);
}

void Relay::Run() {
  Transit toLocal{m_connection->TakeBuffered()};
  Transit toRemote;
  Pass pass(*m_connection, m_local);
  bool moved = false;
  while (pass.Run(&toLocal, &toRemote, &moved)) {
    if (moved) continue;
    // Wait for what the moves that could not go on wait for.
    short remote = 0;
    if (!toLocal.sourceClosed && toLocal.Room() > 0) remote |= m_connection->ReadWants();
    if (!toRemote.bytes.empty()) remote |= m_connection->WriteWants();
    short local = 0;
    if (!toRemote.sourceClosed && toRemote.Room() > 0) local |= POLLIN;
    if (!toLocal.bytes.empty()) local |= POLLOUT;
    // A side waited for in no way is left out, so that its hang-up cannot spin the loop.
    pollfd ready[3] = {{remote != 0 ? m_connection->Socket() : -1, remote, 0},
                       {local != 0 ? m_local : -1, local, 0},
                       {m_stop, POLLIN, 0}};
    if (poll(ready, 3, -1) < 0 && errno != EINTR) break;
    if (ready[2].revents != 0) break;
  }
  m_connection->Shutdown();
  shutdown(m_local, SHUT_RDWR);
  shutdown(m_connection->Socket(), SHUT_RDWR);
  m_ended.store(true);
}

}  // namespace remote
