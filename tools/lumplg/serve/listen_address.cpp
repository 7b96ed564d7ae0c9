#include "listen_address.h"

#include "recording/recording_error.h"

namespace lumplg {

bool IsLocalSocket(const std::string& where) { return where.starts_with("unix:"); }

void RequireLoopback(const std::string& where) {
  if (IsLocalSocket(where) || where.starts_with("127.") || where.starts_with("[::1]:")) return;
  throw RecordingError(
      "refusing to listen on " + where +
      ": it is no loopback address, and without TLS the token and the recording's control "
      "would cross the network in the clear; give --tls-cert and --tls-key to serve it over "
      "HTTPS, or listen on 127.0.0.1:PORT, [::1]:PORT or unix:PATH and reach it from "
      "elsewhere through an SSH tunnel");
}

}  // namespace lumplg
