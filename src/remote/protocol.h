// What a host and an agent say to each other after the handshake: one request line, one
// answer line, and then, per request:
//   DESCRIBE <CLSID or ProgID>  -> CLASS <CLSID> events|data <class name> <ProgID> <version-
//                                  independent ProgID>, or ERR <why>
//   CREATE <CLSID> <IID>        -> TOKEN <token>, or ERR <why>; the connection then stays the
//                                  object's control connection: BEAT both ways every second,
//                                  KILL from the host, ENDED <how> from the agent at the end
//   ATTACH <token>              -> OK, after which the connection carries the surrogate's bytes,
//                                  or ERR <why>
// Texts in answers are escaped with Escape, so that none holds a space or a line's end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com_types.h"

namespace remote {

constexpr std::size_t kMostRequestBytes = 512;
constexpr std::size_t kMostAnswerBytes = 16 * 1024;
// Every wait of a request and its answer, and of the handshake, ends within this.
constexpr long kRequestLimitMs = 10000;
constexpr long kHeartbeatMs = 1000;
// A side that heard nothing from the other for this long takes the connection for lost.
constexpr long kSilenceLimitMs = 4000;

// "=" and the text's bytes, with every byte up to the space, DEL and '%' as %XX.
std::string Escape(std::string_view text);
// The text Escape made; nullopt for anything else.
std::optional<std::string> Unescape(std::string_view field);

std::string RegistryFormOf(const GUID& guid);
// The registry form, braces optional, either case; false for anything else.
bool ParseGuid(std::string_view text, GUID* guid);

// The text before the first space, and the rest after it.
std::pair<std::string, std::string> SplitWord(std::string_view line);

}  // namespace remote
