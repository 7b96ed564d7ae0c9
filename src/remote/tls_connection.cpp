/*
 * Runs TLS over a non-blocking socket with OpenSSL, and does its waiting with poll. Handshake sets
 * up an SSL object on a BIO of its own and hands out a connection only after the peer's
 * certificate matched a pin. From then on ReadSome and WriteSome try once, Result turns OpenSSL's
 * answer into an Io and the poll events it needs, and Wait polls for those; the line and WriteAll
 * methods loop over these. Bytes read past a line stay in m_inbox, which ReadSome does not look
 * at, so after reading lines TakeBuffered must come before a direct ReadSome.
 */
#include "remote/tls_connection.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace remote {

namespace {

// TryReadLine reads on only while the inbox holds at most its limit, so a read leaves no more than
// that limit plus this many bytes.
constexpr std::size_t kReadPiece = 4096;

// What the handshake's check of the peer's certificate saw.
struct Verification {
  // Borrowed from Handshake's caller and read only while the handshake runs.
  const std::set<std::string>* pins = nullptr;
  std::string seen;  // the fingerprint of the peer's certificate, once it showed one
  bool pinned = false;
};

// The slot is asked for once per process: another call to SSL_get_ex_new_index would give a
// different one, and the callback would not find what Handshake stored.
int VerificationIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Exact pinning: the peer's own certificate decides, whatever chain or authority comes with it
// or is missing (every certificate here is self-signed).
int VerifyPinned(int, X509_STORE_CTX* store) {
  // Depth 0 is the peer's own certificate. Complaints about issuers above it are passed over, or
  // they would end the handshake before the pins are consulted.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verification = static_cast<Verification*>(SSL_get_ex_data(ssl, VerificationIndex()));
  // Handshake empties the slot when it ends, so a later check, as a TLS 1.2 renegotiation can
  // bring, is refused instead of reading a Verification that is gone.
  if (verification == nullptr) return 0;
  verification->seen = FingerprintOf(X509_STORE_CTX_get_current_cert(store));
  verification->pinned = verification->pins->contains(verification->seen);
  if (!verification->pinned) return 0;
  // Returning 1 alone would leave the error that a self-signed certificate raised as the
  // connection's verify result.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// The socket's bytes through send and recv: a peer that closed must fail a write, not raise
// SIGPIPE in a host that never asked for it.
int SocketOf(BIO* bio) {
  // The data pointer holds the descriptor number itself, so there is nothing to allocate or free.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t sent = 0;
  while ((sent = send(SocketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL)) < 0 &&
         errno == EINTR) {
  }
  // The retry flag is what makes SSL_get_error answer WANT_WRITE; without it a full socket buffer
  // would look like a broken connection.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t got = 0;
  while ((got = recv(SocketOf(bio), data, static_cast<std::size_t>(size), 0)) < 0 &&
         errno == EINTR) {
  }
  // An end of stream returns 0 without the retry flag, so it is not taken for a wait.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(got);
}

// OpenSSL flushes the BIO during the handshake and needs a success for it, though nothing is
// buffered here.
long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Made once and shared, since a method table must outlive every BIO created from it.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "remote socket");
    BIO_meth_set_write(made, SocketWrite);
    BIO_meth_set_read(made, SocketRead);
    BIO_meth_set_ctrl(made, SocketControl);
    return made;
  }();
  return method;
}

// Takes the oldest entry off this thread's error queue. Leftovers would be blamed on the next
// operation, hence the ERR_clear_error before each one.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "TLS failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// No resumption: every connection shows and checks its certificate anew.
SSL* NewSsl(const Identity& identity) {
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyPinned);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write may succeed with only part of the data, which WriteAll's loop counts on, and a retry
  // may offer the same bytes from another address.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL* ssl = nullptr;
  if (SSL_CTX_use_certificate(context, identity.certificate.get()) == 1 &&
      SSL_CTX_use_PrivateKey(context, identity.key.get()) == 1) {
    ssl = SSL_new(context);
  }
  SSL_CTX_free(context);  // the connection holds its own reference
  return ssl;
}

// Tells how far the peer got: a timeout before any certificate reads "no certificate accepted: no
// answer within the time limit", while after a pinned one the failure stands by itself.
std::string RefusalOf(const Verification& verification, const std::string& failure) {
  if (verification.seen.empty()) return "no certificate accepted: " + failure;
  if (!verification.pinned) return "its certificate " + verification.seen + " is not authorised";
  return failure;
}

}  // namespace

std::unique_ptr<TlsConnection> TlsConnection::Handshake(
    int socket, TlsSide side, const Identity& identity, const std::set<std::string>& pins,
    Deadline deadline, int wakeFd, std::string* peerFingerprint, std::string* error) {
  peerFingerprint->clear();
  SSL* ssl = NewSsl(identity);
  if (ssl == nullptr) {
    // No connection owns the socket yet, so it is closed by hand; after the next step the
    // destructor does it on every early return.
    close(socket);
    *error = "cannot set up TLS: " + OpenSslError();
    return nullptr;
  }
  std::unique_ptr<TlsConnection> connection(new TlsConnection(socket, ssl, wakeFd));
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) {
    *error = "cannot set up TLS: " + OpenSslError();
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // Passing the same BIO for both directions hands over its single reference, which SSL_free later
  // drops.
  SSL_set_bio(ssl, bio, bio);
  if (side == TlsSide::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  Verification verification;
  verification.pins = &pins;
  SSL_set_ex_data(ssl, VerificationIndex(), &verification);
  bool done = false;
  while (!done) {
    ERR_clear_error();
    const int returned = SSL_do_handshake(ssl);
    short wants = 0;
    const Io status = returned == 1 ? Io::kDone : connection->Result(returned, &wants);
    if (status == Io::kDone) {
      done = true;
    } else if (status != Io::kWouldBlock || !connection->Wait(wants, deadline)) {
      break;
    }
  }
  // The slot points at a local variable, so it is emptied on success and failure alike before that
  // goes out of scope.
  SSL_set_ex_data(ssl, VerificationIndex(), nullptr);
  *peerFingerprint = verification.seen;
  if (!done) {
    *error = RefusalOf(verification, connection->m_error);
    return nullptr;
  }
  // The callback decided; the certificate the handshake ended with must be the one it saw.
  X509* peer = SSL_get1_peer_certificate(ssl);
  const std::string shown = peer != nullptr ? FingerprintOf(peer) : "";
  X509_free(peer);
  if (shown.empty() || shown != verification.seen || !pins.contains(shown)) {
    *error = RefusalOf(verification, "the peer's certificate is not the one checked");
    return nullptr;
  }
  connection->m_peerFingerprint = shown;
  return connection;
}

TlsConnection::TlsConnection(int socket, SSL* ssl, int wakeFd)
    : m_socket(socket), m_ssl(ssl), m_wakeFd(wakeFd) {}

TlsConnection::~TlsConnection() {
  // Sends no closing message; Shutdown has to come first for that. The BIO does not close the
  // descriptor, so the close below is the only one.
  SSL_free(m_ssl);
  close(m_socket);
}

Io TlsConnection::Result(int returned, short* wants) {
  // Taken first, as the OpenSSL calls below may change errno.
  const int savedErrno = errno;
  switch (SSL_get_error(m_ssl, returned)) {
    case SSL_ERROR_NONE:
      return Io::kDone;
    // A write can need incoming bytes and a read can need to send, so the events come from
    // OpenSSL's answer and not from the kind of operation.
    case SSL_ERROR_WANT_READ:
      *wants = POLLIN;
      return Io::kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
      *wants = POLLOUT;
      return Io::kWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      m_error = "closed by the peer";
      return Io::kClosed;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0 && (savedErrno == 0 || returned == 0)) {
        m_error = "closed by the peer";
        return Io::kClosed;
      }
      m_error =
          ERR_peek_error() != 0 ? OpenSslError() : std::generic_category().message(savedErrno);
      return Io::kFailed;
    default:
      m_error = OpenSslError();
      return Io::kFailed;
  }
}

bool TlsConnection::Wait(short wants, Deadline deadline) {
  pollfd ready[2] = {{m_socket, wants, 0}, {m_wakeFd, POLLIN, 0}};
  const nfds_t count = m_wakeFd >= 0 ? 2 : 1;
  int polled = 0;
  // The time left is worked out anew after each signal, so interruptions cannot stretch the
  // deadline. Once it has passed, poll still looks once without waiting.
  while ((polled = poll(ready, count, MillisecondsLeft(deadline))) < 0 && errno == EINTR) {
  }
  // The socket wins when wakeFd is ready too. An error or hang-up also counts as ready, and the
  // next TLS call then finds out what happened.
  if (polled > 0 && ready[0].revents != 0) return true;
  m_error = polled == 0 ? "no answer within the time limit" : "stopped";
  return false;
}

Io TlsConnection::ReadSome(char* to, std::size_t size, std::size_t* count) {
  ERR_clear_error();
  const int returned = SSL_read_ex(m_ssl, to, size, count);
  return returned == 1 ? Io::kDone : Result(returned, &m_readWants);
}

// After kWouldBlock the same bytes must be offered again, as OpenSSL may already have a record of
// them under way.
Io TlsConnection::WriteSome(const char* from, std::size_t size, std::size_t* count) {
  ERR_clear_error();
  const int returned = SSL_write_ex(m_ssl, from, size, count);
  return returned == 1 ? Io::kDone : Result(returned, &m_writeWants);
}

Io TlsConnection::TryReadLine(std::size_t most, std::string* line) {
  while (true) {
    // The newline is not counted: with most 5, "hello\n" passes (end is 5), while "hellos" fails
    // below even before its newline arrives.
    if (const std::size_t end = m_inbox.find('\n'); end != std::string::npos && end <= most) {
      *line = m_inbox.substr(0, end);
      m_inbox.erase(0, end + 1);
      return Io::kDone;
    }
    if (m_inbox.size() > most) {
      m_error = "a line longer than " + std::to_string(most) + " bytes";
      return Io::kFailed;
    }
    char piece[kReadPiece];
    std::size_t count = 0;
    const Io status = ReadSome(piece, sizeof piece, &count);
    // A partial line stays in the inbox, and the next call goes on from it.
    if (status != Io::kDone) return status;
    m_inbox.append(piece, count);
  }
}

Io TlsConnection::ReadLine(std::size_t most, Deadline deadline, std::string* line) {
  while (true) {
    const Io status = TryReadLine(most, line);
    // kWouldBlock comes back both for a passed deadline and for wakeFd; Error tells them apart.
    if (status != Io::kWouldBlock || !Wait(m_readWants, deadline)) return status;
  }
}

// After false, part of data may already be sent, and the caller is not told how much. Empty data
// succeeds without touching the connection.
bool TlsConnection::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    std::size_t count = 0;
    const Io status = WriteSome(data.data(), data.size(), &count);
    if (status == Io::kDone) {
      data.remove_prefix(count);
    } else if (status != Io::kWouldBlock || !Wait(m_writeWants, deadline)) {
      return false;
    }
  }
  return true;
}

std::string TlsConnection::TakeBuffered() { return std::exchange(m_inbox, {}); }

void TlsConnection::Shutdown() {
  ERR_clear_error();
  // Called once and its result dropped: it offers the closing message but does not wait for the
  // peer's.
  SSL_shutdown(m_ssl);
}

}  // namespace remote
