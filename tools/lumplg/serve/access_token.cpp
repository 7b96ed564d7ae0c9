/*
 * Makes, stores and compares the token that clients of the server present. MakeAccessToken turns
 * random bytes into hex text, WriteAccessToken puts that text in place through a side file and a
 * rename, and AuthorizationMatches strips the scheme before it leaves the comparison to
 * TokenMatches. Failed system calls are told through errno, so each message is built before
 * another call can change it.
 */
#include "access_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "recording/recording_error.h"

namespace lumplg {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::string_view kBearer = "Bearer ";

std::string SystemError(const std::string& what) {
  return what + ": " + std::generic_category().message(errno);
}

void FillRandom(unsigned char* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked, or be interrupted, so the loop goes on from
    // what is filled.
    const ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw RecordingError(SystemError("cannot make the access token"));
    filled += static_cast<std::size_t>(got);
  }
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t wrote = write(fd, text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    written += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

std::string MakeAccessToken() {
  unsigned char bytes[kTokenBytes];
  FillRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    // High half first: 0xa7 becomes "a7", so 32 bytes make 64 digits.
    token += kHex[byte >> 4];
    token += kHex[byte & 0xf];
  }
  return token;
}

void WriteAccessToken(const std::filesystem::path& file, const std::string& token) {
  std::filesystem::path side = file;
  side += ".new";
  unlink(side.c_str());  // a leftover of a server that was killed while it wrote
  const int fd = open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw RecordingError(SystemError("cannot write the token file " + side.string()));
  // The data is flushed before the rename, so the final name is not given to a file that is only
  // partly written.
  const bool written = WriteAll(fd, token + "\n") && fsync(fd) == 0;
  // close may change errno, while the message must tell why the write failed; a failed rename sets
  // its own.
  const int writeErrno = errno;
  close(fd);
  if (!written || rename(side.c_str(), file.c_str()) != 0) {
    if (!written) errno = writeErrno;
    const std::string why = SystemError("cannot write the token file " + file.string());
    unlink(side.c_str());
    throw RecordingError(why);
  }
}

bool TokenMatches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char differences = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differences are gathered, not acted on: 'a' against 'b' leaves 3, and no later byte can
    // clear those bits.
    differences |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return differences == 0;
}

bool AuthorizationMatches(std::string_view header, std::string_view token) {
  if (header.size() != kBearer.size() + token.size()) return false;
  if (header.substr(0, kBearer.size()) != kBearer) return false;
  return TokenMatches(header.substr(kBearer.size()), token);
}

}  // namespace lumplg
