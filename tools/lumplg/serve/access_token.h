// The token that every request to `lumplg serve` must carry: random, kept in a file only its
// user can read, and compared in constant time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumplg {

// 256 bits from the system's random source, as 64 hex digits; throws RecordingError when the
// source fails.
std::string MakeAccessToken();

// Writes token to file, readable and writable by its user alone (0600), replacing what is there
// as a whole (a link at file is replaced, never followed); throws RecordingError.
void WriteAccessToken(const std::filesystem::path& file, const std::string& token);

// Whether an Authorization header's value is "Bearer TOKEN": the time taken depends on the
// lengths only, never on where the texts differ.
bool AuthorizationMatches(std::string_view header, std::string_view token);
// Whether given is the token, in the same time wherever they differ.
bool TokenMatches(std::string_view given, std::string_view token);

}  // namespace lumplg
