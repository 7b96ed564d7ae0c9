// A failure of the remote connections' own: keys that cannot be made or read, an address that
// cannot be reached or bound. Inside the library; the host's interface turns it into a result.
#pragma once

#include <stdexcept>
#include <string>

namespace remote {

class RemoteError : public std::runtime_error {
 public:
  explicit RemoteError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace remote
