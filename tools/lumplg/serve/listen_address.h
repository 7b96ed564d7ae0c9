// Where `lumplg serve` listens: without TLS only a loopback address or a local socket, as
// nothing but this machine's own programs may reach a server that speaks in the clear.
#pragma once

#include <string>

namespace lumplg {

// Throws RecordingError, saying why, for an address that other machines could reach; where is
// the address as the system bound it ("127.0.0.1:8400", "[::1]:8400", "unix:/path").
void RequireLoopback(const std::string& where);

// Whether the address is a local socket (no URL of the page can name it).
bool IsLocalSocket(const std::string& where);

}  // namespace lumplg
