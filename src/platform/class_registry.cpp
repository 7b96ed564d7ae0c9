// The class registry: a SQLite file that every process of the user shares. Each operation
// opens its own connection, and each write is one immediate transaction, so that several
// processes may read and register at the same time.
#include <sqlite3.h>

#include <array>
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
    Check(sqlite3_bind_text16(stmt_, ++bound_, text != nullptr ? text : u"", -1, SQLITE_TRANSIENT));
    return *this;
  }

  int Step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }

  int Int(int column) const { return sqlite3_column_int(stmt_, column); }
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
  return hasTables.Int(0) > 0 ? S_OK : S_FALSE;
}

// Calls onRow for each row that sql gives for key; a missing registry gives no rows.
template <typename OnRow>
HRESULT ReadRows(const char* sql, const std::string& key, OnRow onRow) {
  Connection connection;
  const HRESULT opened = OpenForReading(connection);
  if (opened != S_OK) return FAILED(opened) ? opened : S_OK;
  Statement query(connection.Handle(), sql);
  query.Bind(key);
  int rc;
  while ((rc = query.Step()) == SQLITE_ROW) onRow(query);
  return rc == SQLITE_DONE ? S_OK : REGDB_E_READREGDB;
}

// Runs body (bool(sqlite3*)) in one immediate transaction, making the file and its schema
// when they are missing. On any failure the registry stays as it was.
template <typename Body>
HRESULT WriteInTransaction(Body body) {
  const fs::path file = RegistryFile();
  std::error_code error;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), error);
  if (error) return REGDB_E_WRITEREGDB;
  Connection connection;
  if (!connection.Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return REGDB_E_WRITEREGDB;
  if (!connection.Exec("BEGIN IMMEDIATE")) return REGDB_E_WRITEREGDB;
  if (connection.Exec(kSchema) && body(connection.Handle()) && connection.Exec("COMMIT")) {
    return S_OK;
  }
  connection.Exec("ROLLBACK");
  return REGDB_E_WRITEREGDB;
}

// The C functions never let an exception out.
template <typename Operation>
HRESULT Guarded(Operation operation) noexcept {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT AbsoluteServerPath(const char* serverPath, std::string* absolute) {
  const std::string& path = serverPath != nullptr
                                ? std::string(serverPath)
                                : platform_internal::ModuleBeingRegistered::Current();
  if (path.empty()) return E_INVALIDARG;
  std::error_code error;
  const fs::path made = fs::absolute(path, error);
  if (error) return E_INVALIDARG;
  *absolute = made.lexically_normal().string();
  return S_OK;
}

// Reads one 16-bit text column for key into a CoTaskMemAlloc'ed string.
HRESULT ReadOwnedText(const char* sql, const std::string& key, HRESULT notFound, char16_t** text) {
  bool found = false;
  std::u16string value;
  const HRESULT hr = ReadRows(sql, key, [&](const Statement& row) {
    found = true;
    value = row.Text16(0);
  });
  if (FAILED(hr)) return hr;
  if (!found) return notFound;
  const std::size_t bytes = (value.size() + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, value.c_str(), bytes);
  *text = copy;
  return S_OK;
}

struct ClassEntry {
  CLSID clsid;
  std::u16string className;
};

}  // namespace

namespace platform_internal {

HRESULT LookUpServerPath(REFCLSID clsid, std::string* serverPath) {
  return Guarded([&] {
    bool found = false;
    const HRESULT hr = ReadRows("SELECT server_path FROM classes WHERE clsid = ?1",
                                RegistryForm(clsid), [&](const Statement& row) {
                                  found = true;
                                  *serverPath = row.Text(0);
                                });
    if (FAILED(hr)) return hr;
    return found ? S_OK : REGDB_E_CLASSNOTREG;
  });
}

}  // namespace platform_internal

extern "C" {

HRESULT CoRegisterClassServer(REFCLSID clsid, const char16_t* className, const char16_t* progId,
                              const char16_t* versionIndependentProgId, const char* serverPath) {
  return Guarded([&] {
    std::string absolutePath;
    if (const HRESULT hr = AbsoluteServerPath(serverPath, &absolutePath); FAILED(hr)) return hr;
    return WriteInTransaction([&](sqlite3* db) {
      Statement upsert(db,
                       "INSERT INTO classes(clsid, class_name, server_path, prog_id, vi_prog_id) "
                       "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(clsid) DO UPDATE SET "
                       "class_name = excluded.class_name, server_path = excluded.server_path, "
                       "prog_id = excluded.prog_id, vi_prog_id = excluded.vi_prog_id");
      upsert.Bind(RegistryForm(clsid))
          .Bind(className)
          .Bind(absolutePath)
          .Bind(progId)
          .Bind(versionIndependentProgId);
      return upsert.Run();
    });
  });
}

HRESULT CoRegisterCategory(const CATID& catid, const char16_t* name) {
  return Guarded([&] {
    return WriteInTransaction([&](sqlite3* db) {
      Statement upsert(db,
                       "INSERT INTO categories(catid, name) VALUES(?1, ?2) "
                       "ON CONFLICT(catid) DO UPDATE SET name = excluded.name");
      upsert.Bind(RegistryForm(catid)).Bind(name);
      return upsert.Run();
    });
  });
}

HRESULT CoRegisterClassImplCategory(REFCLSID clsid, const CATID& catid) {
  return Guarded([&] {
    return WriteInTransaction([&](sqlite3* db) {
      Statement link(db, "INSERT OR IGNORE INTO class_categories(clsid, catid) VALUES(?1, ?2)");
      link.Bind(RegistryForm(clsid)).Bind(RegistryForm(catid));
      return link.Run();
    });
  });
}

HRESULT CoUnregisterClassServer(REFCLSID clsid) {
  return Guarded([&] {
    const std::string key = RegistryForm(clsid);
    return WriteInTransaction([&](sqlite3* db) {
      Statement unlink(db, "DELETE FROM class_categories WHERE clsid = ?1");
      Statement remove(db, "DELETE FROM classes WHERE clsid = ?1");
      unlink.Bind(key);
      remove.Bind(key);
      return unlink.Run() && remove.Run();
    });
  });
}

HRESULT CoEnumClassesOfCategory(const CATID& catid, CoClassVisitor visitor, void* context) {
  if (visitor == nullptr) return E_POINTER;
  std::vector<ClassEntry> classes;
  const HRESULT hr = Guarded([&] {
    return ReadRows(
        "SELECT c.clsid, c.class_name FROM class_categories AS cc "
        "JOIN classes AS c ON c.clsid = cc.clsid WHERE cc.catid = ?1 ORDER BY c.rowid",
        RegistryForm(catid), [&](const Statement& row) {
          ClassEntry entry{};
          // A row edited by hand into no CLSID is no class.
          if (!ParseRegistryForm(row.Text(0), &entry.clsid)) return;
          entry.className = row.Text16(1);
          classes.push_back(std::move(entry));
        });
  });
  if (FAILED(hr)) return hr;
  // Visited after the connection is closed, so a visitor may use the registry itself.
  for (const ClassEntry& entry : classes) visitor(context, entry.clsid, entry.className.c_str());
  return S_OK;
}

HRESULT CoGetVersionIndependentProgId(REFCLSID clsid, char16_t** progId) {
  if (progId == nullptr) return E_POINTER;
  *progId = nullptr;
  return Guarded([&] {
    return ReadOwnedText("SELECT vi_prog_id FROM classes WHERE clsid = ?1", RegistryForm(clsid),
                         REGDB_E_CLASSNOTREG, progId);
  });
}

HRESULT CoGetCategoryName(const CATID& catid, char16_t** name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  return Guarded([&] {
    return ReadOwnedText("SELECT name FROM categories WHERE catid = ?1", RegistryForm(catid),
                         CAT_E_CATIDNOEXIST, name);
  });
}

HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid) {
  if (progId == nullptr || clsid == nullptr) return E_POINTER;
  *clsid = GUID_NULL;
  return Guarded([&] {
    bool found = false;
    // The path class converts the 16-bit text to the UTF-8 in which the registry compares.
    const std::string key = fs::path(std::u16string(progId)).string();
    const HRESULT hr = ReadRows(
        "SELECT clsid FROM classes WHERE prog_id = ?1 OR vi_prog_id = ?1 ORDER BY rowid LIMIT 1",
        key, [&](const Statement& row) { found = ParseRegistryForm(row.Text(0), clsid); });
    if (FAILED(hr)) return hr;
    return found ? S_OK : CO_E_CLASSSTRING;
  });
}

HRESULT CoGetRegistryPath(char16_t** path) {
  if (path == nullptr) return E_POINTER;
  *path = nullptr;
  return Guarded([&] {
    const std::u16string file = RegistryFile().u16string();
    const std::size_t bytes = (file.size() + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, file.c_str(), bytes);
    *path = copy;
    return S_OK;
  });
}

}  // extern "C"
