/*
 * Makes, stores and reloads the key pair and certificate that stand for this installation.
 * MakeIdentity builds both in memory, turns them into PEM text and hands that to WriteNewFile, key
 * first. LoadIdentity goes the other way through ReadSmallFile, checks that the two belong
 * together and adds the fingerprint. The folder's two files are the only state the calls share, so
 * MakeIdentity has to have succeeded once before LoadIdentity can. Failures surface as
 * RemoteError, except in FingerprintOf, which gives an empty text.
 */
#include "remote/identity.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "remote/remote_error.h"

namespace remote {

namespace {

namespace fs = std::filesystem;

// 3650 days, leap days not counted: 315,360,000 seconds, which fits a 32-bit long too.
constexpr long kValiditySeconds = 10L * 365 * 24 * 60 * 60;
constexpr off_t kMostFileBytes = 64 * 1024;
constexpr std::size_t kMostNameBytes = 48;

// Reads errno, so it has to be called before anything else can change it.
std::string SystemError(const std::string& what) {
  return what + ": " + std::generic_category().message(errno);
}

// The free function is part of the type, so a unique_ptr with this deleter stores no function
// pointer.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* pointer) const { Free(pointer); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// The BIO keeps ownership of the bytes data points to; the copy returned here outlives it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A write may take only part of the bytes, so the loop goes on from where it stopped. On false,
// errno still tells the caller why.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    written += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Written beside and linked into place: the file appears whole, with its mode from its
// creation on, and never replaces one that another run made meanwhile.
void WriteNewFile(const fs::path& file, const std::string& bytes, mode_t mode) {
  fs::path side = file;
  side += ".new";
  // A side file left by an interrupted run would make the O_EXCL open below fail.
  unlink(side.c_str());
  const int fd = open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw RemoteError(SystemError("cannot write " + side.string()));
  // Synced before the link, so that the final name is not given to contents that have yet to reach
  // the disk.
  const bool written = WriteAll(fd, bytes) && fsync(fd) == 0;
  // close may change errno, so the reason for a failed write is kept across it and put back below.
  const int writeErrno = errno;
  close(fd);
  // link fails with EEXIST when the name is taken, where rename would replace the file.
  const bool placed = written && link(side.c_str(), file.c_str()) == 0;
  if (!written) errno = writeErrno;
  // The message is built before the unlink, which may change errno.
  const std::string why = placed ? "" : SystemError("cannot write " + file.string());
  unlink(side.c_str());
  if (!placed) throw RemoteError(why);
}

// A key file that its group or others may read is refused: they could act as this
// installation.
std::string ReadSmallFile(const fs::path& file, bool secret) {
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw RemoteError(SystemError("cannot read " + file.string()));
  struct stat status {};
  std::string why;
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read below.
  if (fstat(fd, &status) != 0) {
    why = SystemError("cannot read " + file.string());
  } else if (!S_ISREG(status.st_mode) || status.st_size > kMostFileBytes) {
    why = "cannot read " + file.string() + ": no regular file of at most 64 KiB";
  } else if (secret && (status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    why = "refused to use the private key " + file.string() +
          ": its group or others may read it (mode " + mode + "); chmod 600 it";
  }
  // The size was checked above, so this takes at most 64 KiB; after a failure it stays empty and
  // the loop does not run.
  std::string bytes(why.empty() ? static_cast<std::size_t>(status.st_size) : 0, '\0');
  std::size_t got = 0;
  while (why.empty() && got < bytes.size()) {
    const ssize_t read = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) why = SystemError("cannot read " + file.string());
    got += read > 0 ? static_cast<std::size_t>(read) : 0;
  }
  close(fd);
  if (!why.empty()) throw RemoteError(why);
  return bytes;
}

// The prefix takes 7 of the 48 bytes, which leaves 41 for the machine's name. The whole stays
// below the 64 characters X.509 allows a common name.
std::string CommonName() {
  char host[256] = {};
  // The last byte is held back, so the name ends in a zero even when it is cut.
  gethostname(host, sizeof host - 1);
  return ("lumplg " + std::string(host)).substr(0, kMostNameBytes);
}

// Fills the certificate in one chain of conditions that stops at the first failure. The tests for
// number and name come first, as the calls after them use both.
std::shared_ptr<X509> SelfSigned(EVP_PKEY* key) {
  std::shared_ptr<X509> certificate(X509_new(), X509_free);
  unsigned char serial[16];
  const std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>> number(
      RAND_bytes(serial, sizeof serial) == 1 ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr);
  X509_NAME* name = certificate ? X509_get_subject_name(certificate.get()) : nullptr;
  const std::string common = CommonName();
  // Version numbers count from zero, so 2 means X.509 v3.
  if (!number || name == nullptr || X509_set_version(certificate.get(), 2) != 1 ||
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds) == nullptr ||
      X509_set_pubkey(certificate.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1 ||
      X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
    throw RemoteError("cannot make the certificate");
  }
  return certificate;
}

void MakeFolder(const fs::path& folder) {
  std::error_code error;
  // An error here is not looked at: if a parent is missing, the mkdir below fails and reports it.
  // Only the last folder gets mode 0700 explicitly.
  fs::create_directories(folder.parent_path(), error);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw RemoteError(SystemError("cannot make the keys folder " + folder.string()));
  }
}

}  // namespace

fs::path KeysFolder(const std::string& option) {
  if (!option.empty()) return option;
  // A variable that is set but empty counts as unset, here and below.
  if (const char* keys = std::getenv("LUMPLG_KEYS"); keys != nullptr && *keys != '\0') return keys;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return fs::path(config) / "lumplugin" / "keys";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    throw RemoteError("no keys folder: set LUMPLG_KEYS or HOME, or give --keys");
  }
  return fs::path(home) / ".config" / "lumplugin" / "keys";
}

fs::path CertificateFile(const fs::path& folder) { return folder / "cert.pem"; }
fs::path KeyFile(const fs::path& folder) { return folder / "key.pem"; }

bool MakeIdentity(const fs::path& folder) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as a file that is there.
  const bool hasKey = fs::exists(fs::symlink_status(KeyFile(folder), error));
  const bool hasCertificate = fs::exists(fs::symlink_status(CertificateFile(folder), error));
  if (hasKey && hasCertificate) return false;
  // Half a pair is left untouched, since a new partner could not match the file that is there.
  if (hasKey || hasCertificate) {
    throw RemoteError("the keys folder " + folder.string() + " holds " +
                      (hasKey ? "key.pem without cert.pem" : "cert.pem without key.pem") +
                      ": remove it to make a new pair");
  }
  MakeFolder(folder);
  const std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw RemoteError("cannot make the key");
  const std::shared_ptr<X509> certificate = SelfSigned(key.get());
  // A secure-memory BIO, which uses OpenSSL's secure heap where one is set up, as this text is the
  // unencrypted private key.
  const Bio keyPem(BIO_new(BIO_s_secmem()));
  const Bio certificatePem(BIO_new(BIO_s_mem()));
  if (!keyPem || !certificatePem ||
      PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(certificatePem.get(), certificate.get()) != 1) {
    throw RemoteError("cannot write the key and certificate");
  }
  std::string keyText = BioText(keyPem.get());
  // The plain copy of the key is wiped on both ways out, whether or not the file could be written.
  try {
    WriteNewFile(KeyFile(folder), keyText, 0600);
  } catch (...) {
    OPENSSL_cleanse(keyText.data(), keyText.size());
    throw;
  }
  OPENSSL_cleanse(keyText.data(), keyText.size());
  // Reached only once the key is in place. If this fails, the folder holds the key alone, which
  // the next call reports.
  WriteNewFile(CertificateFile(folder), BioText(certificatePem.get()), 0644);
  return true;
}

Identity LoadIdentity(const fs::path& folder) {
  std::string keyText = ReadSmallFile(KeyFile(folder), true);
  const std::string certificateText = ReadSmallFile(CertificateFile(folder), false);
  // The BIO reads keyText in place, without a copy, so the text must stay unchanged until the key
  // is parsed. The cast to int holds because ReadSmallFile stops at 64 KiB.
  const Bio keyPem(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  const Bio certificatePem(
      BIO_new_mem_buf(certificateText.data(), static_cast<int>(certificateText.size())));
  Identity identity;
  identity.key.reset(
      keyPem ? PEM_read_bio_PrivateKey(keyPem.get(), nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  // Wiped as soon as the key is parsed, before any of the checks below can throw.
  OPENSSL_cleanse(keyText.data(), keyText.size());
  identity.certificate.reset(
      certificatePem ? PEM_read_bio_X509(certificatePem.get(), nullptr, nullptr, nullptr) : nullptr,
      X509_free);
  if (!identity.key) throw RemoteError("no private key in " + KeyFile(folder).string());
  if (!identity.certificate) {
    throw RemoteError("no certificate in " + CertificateFile(folder).string());
  }
  // Compares the public halves, so files taken from two different pairs are caught here and not in
  // a later handshake.
  if (X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1) {
    throw RemoteError("the key " + KeyFile(folder).string() + " is not that of the certificate " +
                      CertificateFile(folder).string());
  }
  identity.fingerprint = FingerprintOf(identity.certificate.get());
  return identity;
}

// Each byte gives two digits, high half first: 0xa5 becomes "a5". The empty text of a failure does
// not pass IsFingerprint.
std::string FingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "SHA256:";
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

// 7 characters of prefix and 64 digits make 71. Upper-case digits are refused, so a digest has one
// spelling and fingerprints can be compared as plain strings.
bool IsFingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "SHA256:";
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  return text.substr(kPrefix.size()).find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace remote
