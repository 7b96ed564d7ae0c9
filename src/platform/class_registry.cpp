// The class registry: a SQLite file that every process of the user shares. Each operation
// opens its own connection, and each write is one immediate transaction, so that several
// processes may read and register at the same time.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/class_registry_store.h"
#include "platform/com_api.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 2000;

// Rows keep their rowid when a class is registered again, which keeps registration order.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS classes(
  clsid TEXT PRIMARY KEY NOT NULL,
  class_name TEXT NOT NULL,
  server_path TEXT NOT NULL,
  prog_id TEXT NOT NULL,
  vi_prog_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS categories(
  catid TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS class_categories(
  clsid TEXT NOT NULL,
  catid TEXT NOT NULL,
  PRIMARY KEY(clsid, catid));
PRAGMA user_version = 1;
)sql";

fs::path RegistryFile() {
  // Read at every call: the file may be switched while the process runs.
  if (const char* file = std::getenv("LUMPLG_REGISTRY"); file != nullptr && *file != '\0') {
    return file;
  }
  fs::path dataHome;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    dataHome = xdg;
  } else {
    const char* home = std::getenv("HOME");
    dataHome = fs::path(home != nullptr ? home : "") / ".local" / "share";
  }
  return dataHome / "lumplugin" / "registry.db";
}

// The 16 bytes of a GUID in the order its registry form prints them.
using GuidBytes = std::array<std::uint8_t, 16>;

GuidBytes ToBytes(const GUID& guid) {
  GuidBytes bytes{};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(guid.Data1 >> (24 - 8 * i));
  for (int i = 0; i < 2; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(guid.Data2 >> (8 - 8 * i));
    bytes[6 + i] = static_cast<std::uint8_t>(guid.Data3 >> (8 - 8 * i));
  }
  std::memcpy(&bytes[8], guid.Data4, 8);
  return bytes;
}

GUID FromBytes(const GuidBytes& bytes) {
  GUID guid{};
  for (int i = 0; i < 4; ++i) guid.Data1 = (guid.Data1 << 8) | bytes[i];
  guid.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid.Data4, &bytes[8], 8);
  return guid;
}

constexpr std::string_view kRegistryFormShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

std::string RegistryForm(const GUID& guid) {
  const GuidBytes bytes = ToBytes(guid);
  std::string text(kRegistryFormShape);
  std::size_t nibble = 0;
  for (char& c : text) {
    if (c != 'X') continue;
    const std::uint8_t byte = bytes[nibble / 2];
    c = kHexDigits[nibble % 2 == 0 ? byte >> 4 : byte & 0xF];
    ++nibble;
  }
  return text;
}

bool ParseRegistryForm(std::string_view text, GUID* guid) {
  if (text.size() != kRegistryFormShape.size()) return false;
  GuidBytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kRegistryFormShape[i] != 'X') {
      if (text[i] != kRegistryFormShape[i]) return false;
      continue;
    }
    const std::size_t value = kHexDigits.find(text[i]);
    if (value == std::string_view::npos) return false;
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | value);
    ++nibble;
  }
  *guid = FromBytes(bytes);
  return true;
}

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close(db_); }

  bool Open(const fs::path& file, int flags) {
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    return true;
  }
  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& Bind(const std::string& text) {
    Check(sqlite3_bind_text(stmt_, ++bound_, text.c_str(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // A null text is stored as an empty one.
  Statement& Bind(const char16_t* text) {
    Check(sqlite3_bind_text16(stmt_, ++bound_, text != nullptr ? text : u"", -1,
                              SQLITE_TRANSIENT));
    return *this;
  }

  int Step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }

  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    const int bytes = sqlite3_column_bytes(stmt_, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), bytes) : "";
  }
  std::u16string Text16(int column) const {
    const void* text = sqlite3_column_text16(stmt_, column);
    const int bytes = sqlite3_column_bytes16(stmt_, column);
    return text != nullptr ? std::u16string(static_cast<const char16_t*>(text), bytes / 2) : u"";
  }

 private:
  void Check(int rc) { ok_ = ok_ && rc == SQLITE_OK; }

  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
  int bound_ = 0;
};

// S_OK with the connection open; S_FALSE when there is no registry yet, which reads as empty.
HRESULT OpenForReading(Connection& connection) {
  const fs::path file = RegistryFile();
  std::error_code error;
  // Never created by a reader.
  if (!fs::exists(file, error)) return error ? REGDB_E_READREGDB : S_FALSE;
  if (!connection.Open(file, SQLITE_OPEN_READONLY)) return REGDB_E_READREGDB;
  // A file whose first writer has not committed yet has no tables: empty as well.
  Statement hasTables(connection.Handle(),
                      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                      "'classes'");
  if (hasTables.Step() != SQLITE_ROW) return REGDB_E_READREGDB;
  return sqlite3_column_int(nullptr, 0), S_OK;
}

