// TLS for `lumplg serve`: the certificate (chain) and private key of PEM files, and the
// handshake of every connection, with a time limit, before HTTP is spoken on it.
#pragma once

#include <kj/async-io.h>
#include <kj/compat/tls.h>
#include <kj/timer.h>

#include <memory>
#include <string>

namespace lumplg {

class TlsServer {
 public:
  // Reads both files; throws RecordingError naming the file that cannot be read or used.
  TlsServer(const std::string& certificateFile, const std::string& keyFile, kj::Timer& timer);

  // The connection once its handshake is done; broken when it fails or takes too long.
  kj::Promise<kj::Own<kj::AsyncIoStream>> Secure(kj::Own<kj::AsyncIoStream> connection);

 private:
  kj::Timer& m_timer;
  std::unique_ptr<kj::TlsKeypair> m_keypair;
  std::unique_ptr<kj::TlsContext> m_context;
};

}  // namespace lumplg
