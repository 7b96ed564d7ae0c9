// A request that is answered with an HTTP error status and {"error": message}; nothing it
// asked for is done.
#pragma once

#include <stdexcept>
#include <string>

namespace lumplg {

class RequestRefused : public std::runtime_error {
 public:
  RequestRefused(unsigned status, const std::string& message)
      : std::runtime_error(message), m_status(status) {}
  unsigned Status() const { return m_status; }

 private:
  unsigned m_status;
};

}  // namespace lumplg
