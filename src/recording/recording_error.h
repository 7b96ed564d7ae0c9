// What the recording folder library throws when a file cannot be read or written: the message
// names the file and why, in words a user can act on.
#pragma once

#include <stdexcept>
#include <string>

#include "recording/export.h"

namespace lumplg {

class RECORDING_EXPORT RecordingError : public std::runtime_error {
 public:
  explicit RecordingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace lumplg
