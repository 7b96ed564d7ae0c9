/*
 * Loads a certificate and its key once, at construction, and then wraps each accepted connection
 * in TLS. File errors and errors from the TLS library both leave the constructor as
 * RecordingError, so the caller has one type to handle. Secure uses the context built there and
 * the caller's timer, which must outlive this object.
 */
#include "tls_server.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "recording/recording_error.h"

namespace lumplg {

namespace {

constexpr std::uintmax_t kMostPemBytes = 1 << 20;
constexpr auto kHandshakeTime = 10 * kj::SECONDS;

std::string ReadPem(const std::string& file, const char* what) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  // A missing file is not regular either. The type is checked before opening, since a pipe could
  // block the read and a device might never end.
  if (!std::filesystem::is_regular_file(status) ||
      std::filesystem::file_size(file, error) > kMostPemBytes || error) {
    throw RecordingError("cannot read the TLS " + std::string(what) + " " + file +
                         ": no regular file of at most 1 MiB");
  }
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A failed open, for instance for lack of permission, shows here.
  if (!in.good() && !in.eof()) {
    throw RecordingError("cannot read the TLS " + std::string(what) + " " + file);
  }
  return text;
}

}  // namespace

TlsServer::TlsServer(const std::string& certificateFile, const std::string& keyFile,
                     kj::Timer& timer)
    : m_timer(timer) {
  const std::string certificate = ReadPem(certificateFile, "certificate");
  const std::string key = ReadPem(keyFile, "key");
  try {
    m_keypair = std::make_unique<kj::TlsKeypair>(
        kj::TlsKeypair{kj::TlsPrivateKey(kj::StringPtr(key.c_str())),
                       kj::TlsCertificate(kj::StringPtr(certificate.c_str()))});
    kj::TlsContext::Options options;
    // Refers to m_keypair without copying it, so the pair is made first.
    options.defaultKeypair = *m_keypair;
    m_context = std::make_unique<kj::TlsContext>(kj::mv(options));
  } catch (const kj::Exception& exception) {
    throw RecordingError("cannot use the TLS certificate " + certificateFile + " with the key " +
                         keyFile + ": " + exception.getDescription().cStr());
  }
}

kj::Promise<kj::Own<kj::AsyncIoStream>> TlsServer::Secure(kj::Own<kj::AsyncIoStream> connection) {
  // The connection is moved into the handshake, so when 10 seconds run out both are dropped
  // together.
  return m_timer.timeoutAfter(kHandshakeTime, m_context->wrapServer(kj::mv(connection)));
}

}  // namespace lumplg
