// One TLS connection over a connected TCP socket, as client or server: TLS 1.2 at least, each
// side showing its certificate, and the peer taken only when its certificate's fingerprint is
// one of the pins (no chain, no authority: the exact certificate). Nothing waits past the
// deadline it is given.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "remote/identity.h"
#include "remote/tcp.h"

namespace remote {

enum class TlsSide { kClient, kServer };

// How an operation went: done, would have to wait (for what, see the Wants), the peer closed
// the connection, or it failed (see Error).
enum class Io { kDone, kWouldBlock, kClosed, kFailed };

class TlsConnection {
 public:
  // Takes socket and shakes hands by the deadline. A refused or failed handshake gives null with
  // the reason in *error; *peerFingerprint is the peer's certificate's fingerprint whenever it
  // showed one (also when refused), else empty. wakeFd, when not -1, ends the wait once readable.
  static std::unique_ptr<TlsConnection> Handshake(int socket, TlsSide side,
                                                  const Identity& identity,
                                                  const std::set<std::string>& pins,
                                                  Deadline deadline, int wakeFd,
                                                  std::string* peerFingerprint, std::string* error);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  int Socket() const { return m_socket; }
  const std::string& PeerFingerprint() const { return m_peerFingerprint; }
  // Why the last operation failed or closed.
  const std::string& Error() const { return m_error; }

  // Without waiting: *count bytes moved when kDone.
  Io ReadSome(char* to, std::size_t size, std::size_t* count);
  Io WriteSome(const char* from, std::size_t size, std::size_t* count);
  // The poll events the last read or write that would block waits for.
  short ReadWants() const { return m_readWants; }
  short WriteWants() const { return m_writeWants; }

  // One line without its newline, without waiting; kFailed for a line longer than most.
  Io TryReadLine(std::size_t most, std::string* line);
  // The same, waiting until the deadline (kWouldBlock once it passed).
  Io ReadLine(std::size_t most, Deadline deadline, std::string* line);
  // Writes all of data by the deadline; false when it failed or took too long.
  bool WriteAll(std::string_view data, Deadline deadline);
  // What was read past the last line, for the relay that carries the rest.
  std::string TakeBuffered();

  // Tells the peer that this side closes, without waiting.
  void Shutdown();

 private:
  TlsConnection(int socket, SSL* ssl, int wakeFd);
  Io Result(int returned, short* wants);
  // Waits until the socket is ready for wants, the deadline passed or wakeFd is readable.
  bool Wait(short wants, Deadline deadline);

  int m_socket;
  SSL* m_ssl;
  int m_wakeFd;
  std::string m_peerFingerprint;
  std::string m_error;
  std::string m_inbox;  // read past the last line taken
  short m_readWants = 0;
  short m_writeWants = 0;
};

}  // namespace remote
