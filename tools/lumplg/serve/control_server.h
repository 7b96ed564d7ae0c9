// lumplg serve: the recorder that other programs drive over HTTP/1.1 with JSON bodies, under
// /api/v1. Every request carries the access token; the server runs one recording at a time,
// in a folder under the out root, and answers with the state it leads to.
#pragma once

#include <filesystem>
#include <string>

#include "session/session_config.h"

namespace lumplg {

struct ServeOptions {
  std::string listen = "127.0.0.1:8400";  // HOST:PORT, or unix:PATH
  std::filesystem::path outRoot = ".";
  std::filesystem::path tokenFile;  // empty: beside the registry
  std::string tlsCert;
  std::string tlsKey;
  SessionConfig session;  // what every recording shares; plug-ins, length and out per request
};

// Serves until SIGINT, SIGTERM or SIGHUP, which stop and save a running recording first; the
// exit status is that recording's, as `lumplg record` gives it (kExitComplete when none ran).
// Throws RecordingError when it cannot listen.
int Serve(const ServeOptions& options);

}  // namespace lumplg
