// The class registry: a SQLite file that every process of the user shares. Each operation
// opens its own connection, and each write is one immediate transaction, so that several
// processes may read and register at the same time. A registry that another connection holds
// locked is waited for, then the call fails; a damaged one fails; only a registry that does
// not exist yet reads as empty.
#include <sqlite3.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/class_registry_store.h"
#include "platform/com_api.h"
#include "platform/last_error.h"
#include "platform/registry_form.h"
#include "platform/surrogate_api.h"

namespace {

namespace fs = std::filesystem;
using platform_internal::Failure;
using platform_internal::ParseRegistryForm;
using platform_internal::RegistryForm;
using platform_internal::ReportingCall;

constexpr int kDefaultWaitMs = 10000;
constexpr HRESULT kRegistryLocked = HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);

// Rows keep their rowid when a class is registered again, which keeps registration order.
// isolated_servers and remote_classes came later: a registry without them has no marks, and
// readers that know nothing of them keep working. A remote class has no server path.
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
CREATE TABLE IF NOT EXISTS isolated_servers(
  server_path TEXT PRIMARY KEY NOT NULL);
CREATE TABLE IF NOT EXISTS remote_classes(
  clsid TEXT PRIMARY KEY NOT NULL,
  address TEXT NOT NULL,
  fingerprint TEXT NOT NULL);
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

// How long a call waits for a registry that another connection holds locked.
int RegistryWaitMs() {
  const char* value = std::getenv("LUMPLG_REGISTRY_WAIT_MS");
  if (value == nullptr) return kDefaultWaitMs;
  const std::string_view text(value);
  int ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  const bool valid = error == std::errc() && end == text.data() + text.size() && ms >= 0;
  return valid && !text.empty() ? ms : kDefaultWaitMs;
}

// A failed SQLite call: SQLite's own message is the text, and a registry that stayed locked
// past the wait has a result of its own, so that a caller can tell "try again" from "broken".
HRESULT SqliteFailure(sqlite3* db, int rc, HRESULT otherwise) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Failure(kRegistryLocked,
                   text + " (still locked after " + std::to_string(RegistryWaitMs()) + " ms)");
  }
  // "unable to open database file" alone does not say why.
  const int systemError = db != nullptr ? sqlite3_system_errno(db) : 0;
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && systemError != 0) {
    text += " (" + std::error_code(systemError, std::system_category()).message() + ")";
  }
  return Failure(otherwise, text);
}

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close(db_); }

  int Open(const fs::path& file, int flags) {
    const int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, RegistryWaitMs());
    return rc;
  }
  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  // Call before anything else runs on the connection, which would replace SQLite's message.
  HRESULT Failed(int rc, HRESULT otherwise) const { return SqliteFailure(db_, rc, otherwise); }
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : rc_(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& Bind(const std::string& text) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(stmt_, ++bound_, text.c_str(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  // A null text is stored as an empty one.
  Statement& Bind(const char16_t* text) {
    if (rc_ == SQLITE_OK) {
      rc_ =
          sqlite3_bind_text16(stmt_, ++bound_, text != nullptr ? text : u"", -1, SQLITE_TRANSIENT);
    }
    return *this;
  }

  // SQLITE_ROW or SQLITE_DONE; otherwise the code of what failed, preparing included.
  int Step() { return rc_ == SQLITE_OK ? sqlite3_step(stmt_) : rc_; }
  // SQLITE_OK when the statement ran to its end.
  int Run() {
    const int rc = Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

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
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
  int bound_ = 0;
};

// S_OK with the connection open; S_FALSE when there is no registry yet, which reads as empty.
// A reader opens the file for writing where it may, so that it can roll back what a killed
// writer left half done; a read-only connection would fail on such a file until the next write.
HRESULT OpenForReading(Connection& connection) {
  const fs::path file = RegistryFile();
  std::error_code error;
  // Never created by a reader.
  if (!fs::exists(file, error)) {
    return error ? Failure(REGDB_E_READREGDB, error.message()) : S_FALSE;
  }
  if (const int rc = connection.Open(file, SQLITE_OPEN_READWRITE); rc != SQLITE_OK) {
    return connection.Failed(rc, REGDB_E_READREGDB);
  }
  // A file whose first writer has not committed yet has no tables: empty as well.
  Statement hasTables(connection.Handle(),
                      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                      "'classes'");
  if (const int rc = hasTables.Step(); rc != SQLITE_ROW) {
    return connection.Failed(rc, REGDB_E_READREGDB);
  }
  return hasTables.Int(0) > 0 ? S_OK : S_FALSE;
}

// Calls onRow for each row that sql gives for key, all in one read; a missing registry gives
// no rows.
template <typename OnRow>
HRESULT ReadRows(const char* sql, const std::string& key, OnRow onRow) {
  Connection connection;
  const HRESULT opened = OpenForReading(connection);
  if (opened != S_OK) return FAILED(opened) ? opened : S_OK;
  Statement query(connection.Handle(), sql);
  query.Bind(key);
  int rc;
  while ((rc = query.Step()) == SQLITE_ROW) onRow(query);
  return rc == SQLITE_DONE ? S_OK : connection.Failed(rc, REGDB_E_READREGDB);
}

// Runs body (int(sqlite3*), SQLITE_OK when it did its part) in one immediate transaction,
// making the file and its schema when they are missing. On any failure the registry stays as
// it was.
template <typename Body>
HRESULT WriteInTransaction(Body body) {
  const fs::path file = RegistryFile();
  std::error_code error;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), error);
  if (error) {
    return Failure(REGDB_E_WRITEREGDB, "cannot make the folder " + file.parent_path().string() +
                                           ": " + error.message());
  }
  Connection connection;
  if (const int rc = connection.Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      rc != SQLITE_OK) {
    return connection.Failed(rc, REGDB_E_WRITEREGDB);
  }
  int rc = connection.Exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return connection.Failed(rc, REGDB_E_WRITEREGDB);
  rc = connection.Exec(kSchema);
  if (rc == SQLITE_OK) rc = body(connection.Handle());
  if (rc == SQLITE_OK) rc = connection.Exec("COMMIT");
  if (rc == SQLITE_OK) return S_OK;
  const HRESULT failed = connection.Failed(rc, REGDB_E_WRITEREGDB);
  connection.Exec("ROLLBACK");
  return failed;
}

HRESULT ServerPathToStore(const char* serverPath, std::string* stored) {
  if (serverPath == nullptr) {
    const auto* module = platform_internal::ModuleBeingRegistered::Current();
    if (module == nullptr) {
      return Failure(E_INVALIDARG, "no server path given, and no server is being registered");
    }
    *stored = module->Path();
    return S_OK;
  }
  // A relative path would name another file from every other working folder.
  const fs::path path(serverPath);
  if (!path.is_absolute()) {
    return Failure(E_INVALIDARG,
                   "the server path '" + std::string(serverPath) + "' is not an absolute path");
  }
  *stored = path.lexically_normal().string();
  return S_OK;
}

// Reads one 16-bit text column for key into a CoTaskMemAlloc'ed string.
HRESULT ReadOwnedText(const char* sql, const std::string& key, HRESULT notFound,
                      const std::string& notFoundText, char16_t** text) {
  bool found = false;
  std::u16string value;
  const HRESULT hr = ReadRows(sql, key, [&](const Statement& row) {
    found = true;
    value = row.Text16(0);
  });
  if (FAILED(hr)) return hr;
  if (!found) return Failure(notFound, notFoundText);
  const std::size_t bytes = (value.size() + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, value.c_str(), bytes);
  *text = copy;
  return S_OK;
}

std::string NotRegisteredText(REFCLSID clsid) {
  return "class " + RegistryForm(clsid) + " is not registered";
}

// Whether the registry has the table, which an older one may lack.
HRESULT HasTable(const Connection& connection, const char* table, bool* exists) {
  Statement query(connection.Handle(),
                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (const int rc = query.Bind(std::string(table)).Step(); rc != SQLITE_ROW) {
    return connection.Failed(rc, REGDB_E_READREGDB);
  }
  *exists = query.Int(0) > 0;
  return S_OK;
}

// Runs the query of the table (or, in a registry without it, the fallback) for the class and
// calls onRow with its one row; REGDB_E_CLASSNOTREG for a class that is not registered.
template <typename OnRow>
HRESULT ReadClassMark(REFCLSID clsid, const char* table, const char* query, const char* fallback,
                      OnRow onRow) {
  Connection connection;
  const HRESULT opened = OpenForReading(connection);
  if (FAILED(opened)) return opened;
  if (opened == S_FALSE) return Failure(REGDB_E_CLASSNOTREG, NotRegisteredText(clsid));
  bool exists = false;
  if (const HRESULT hr = HasTable(connection, table, &exists); FAILED(hr)) return hr;
  Statement row(connection.Handle(), exists ? query : fallback);
  const int rc = row.Bind(RegistryForm(clsid)).Step();
  if (rc == SQLITE_DONE) return Failure(REGDB_E_CLASSNOTREG, NotRegisteredText(clsid));
  if (rc != SQLITE_ROW) return connection.Failed(rc, REGDB_E_READREGDB);
  onRow(row);
  return S_OK;
}

HRESULT ReadClassIsolated(REFCLSID clsid, bool* isolated) {
  return ReadClassMark(clsid, "isolated_servers",
                       "SELECT EXISTS(SELECT 1 FROM isolated_servers AS i WHERE i.server_path = "
                       "c.server_path) FROM classes AS c WHERE c.clsid = ?1",
                       "SELECT 0 FROM classes WHERE clsid = ?1",
                       [&](const Statement& row) { *isolated = row.Int(0) != 0; });
}

// The agent of the class, both texts empty for a class of this machine.
HRESULT ReadClassRemote(REFCLSID clsid, std::string* address, std::string* fingerprint) {
  return ReadClassMark(clsid, "remote_classes",
                       "SELECT r.address, r.fingerprint FROM classes AS c LEFT JOIN "
                       "remote_classes AS r ON r.clsid = c.clsid WHERE c.clsid = ?1",
                       "SELECT '', '' FROM classes WHERE clsid = ?1", [&](const Statement& row) {
                         *address = row.Text(0);
                         *fingerprint = row.Text(1);
                       });
}

char* OwnedCopy(const std::string& text) {
  auto* copy = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Upserts the class's row; its rowid stays, so a class registered again keeps its place.
int WriteClassRow(sqlite3* db, const std::string& key, const char16_t* className,
                  const std::string& serverPath, const char16_t* progId,
                  const char16_t* versionIndependentProgId) {
  Statement upsert(db,
                   "INSERT INTO classes(clsid, class_name, server_path, prog_id, vi_prog_id) "
                   "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(clsid) DO UPDATE SET "
                   "class_name = excluded.class_name, server_path = excluded.server_path, "
                   "prog_id = excluded.prog_id, vi_prog_id = excluded.vi_prog_id");
  return upsert.Bind(key)
      .Bind(className)
      .Bind(serverPath)
      .Bind(progId)
      .Bind(versionIndependentProgId)
      .Run();
}

struct ClassEntry {
  CLSID clsid;
  std::u16string className;
};

}  // namespace

namespace platform_internal {

HRESULT LookUpServerPath(REFCLSID clsid, std::string* serverPath) {
  bool found = false;
  const HRESULT hr = ReadRows("SELECT server_path FROM classes WHERE clsid = ?1",
                              RegistryForm(clsid), [&](const Statement& row) {
                                found = true;
                                *serverPath = row.Text(0);
                              });
  if (FAILED(hr)) return hr;
  return found ? S_OK : Failure(REGDB_E_CLASSNOTREG, NotRegisteredText(clsid));
}

}  // namespace platform_internal

extern "C" {

HRESULT CoRegisterClassServer(REFCLSID clsid, const char16_t* className, const char16_t* progId,
                              const char16_t* versionIndependentProgId, const char* serverPath) {
  return ReportingCall([&] {
    std::string absolutePath;
    if (const HRESULT hr = ServerPathToStore(serverPath, &absolutePath); FAILED(hr)) return hr;
    const std::string key = RegistryForm(clsid);
    std::string previousPath;
    const HRESULT written = WriteInTransaction([&](sqlite3* db) {
      Statement previous(db, "SELECT server_path FROM classes WHERE clsid = ?1");
      const int found = previous.Bind(key).Step();
      if (found == SQLITE_ROW) {
        previousPath = previous.Text(0);
      } else if (found != SQLITE_DONE) {
        return found;
      }
      // A class of a server on this machine is no longer the agent's.
      Statement local(db, "DELETE FROM remote_classes WHERE clsid = ?1");
      if (const int rc = local.Bind(key).Run(); rc != SQLITE_OK) return rc;
      return WriteClassRow(db, key, className, absolutePath, progId, versionIndependentProgId);
    });
    auto* module = platform_internal::ModuleBeingRegistered::Current();
    if (SUCCEEDED(written) && module != nullptr && !previousPath.empty() &&
        previousPath != absolutePath) {
      module->NoteTakeover({clsid, previousPath});
    }
    return written;
  });
}

HRESULT CoRegisterCategory(const CATID& catid, const char16_t* name) {
  return ReportingCall([&] {
    return WriteInTransaction([&](sqlite3* db) {
      Statement upsert(db,
                       "INSERT INTO categories(catid, name) VALUES(?1, ?2) "
                       "ON CONFLICT(catid) DO UPDATE SET name = excluded.name");
      return upsert.Bind(RegistryForm(catid)).Bind(name).Run();
    });
  });
}

HRESULT CoRegisterClassImplCategory(REFCLSID clsid, const CATID& catid) {
  return ReportingCall([&] {
    return WriteInTransaction([&](sqlite3* db) {
      Statement link(db, "INSERT OR IGNORE INTO class_categories(clsid, catid) VALUES(?1, ?2)");
      return link.Bind(RegistryForm(clsid)).Bind(RegistryForm(catid)).Run();
    });
  });
}

// During an unregistration only a class of the server being unregistered goes: one that
// another server took over since stays that server's.
HRESULT CoUnregisterClassServer(REFCLSID clsid) {
  return ReportingCall([&] {
    const std::string key = RegistryForm(clsid);
    const auto* module = platform_internal::ModuleBeingRegistered::Current();
    return WriteInTransaction([&](sqlite3* db) {
      if (module != nullptr) {
        Statement owner(db, "SELECT server_path FROM classes WHERE clsid = ?1");
        const int found = owner.Bind(key).Step();
        if (found == SQLITE_DONE) return SQLITE_OK;
        if (found != SQLITE_ROW) return found;
        if (owner.Text(0) != module->Path()) return SQLITE_OK;
      }
      for (const char* sql : {"DELETE FROM class_categories WHERE clsid = ?1",
                              "DELETE FROM remote_classes WHERE clsid = ?1"}) {
        Statement unlink(db, sql);
        if (const int rc = unlink.Bind(key).Run(); rc != SQLITE_OK) return rc;
      }
      Statement remove(db, "DELETE FROM classes WHERE clsid = ?1");
      return remove.Bind(key).Run();
    });
  });
}

HRESULT CoEnumClassesOfCategory(const CATID& catid, CoClassVisitor visitor, void* context) {
  std::vector<ClassEntry> classes;
  const HRESULT hr = ReportingCall([&] {
    if (visitor == nullptr) return Failure(E_POINTER, "no visitor given");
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
  // Visited after the connection is closed, so a visitor may use the registry itself; and
  // only after the whole list was read, so a failed read visits nothing.
  for (const ClassEntry& entry : classes) visitor(context, entry.clsid, entry.className.c_str());
  return S_OK;
}

HRESULT CoGetVersionIndependentProgId(REFCLSID clsid, char16_t** progId) {
  return ReportingCall([&] {
    if (progId == nullptr) return Failure(E_POINTER, "no place for the ProgID given");
    *progId = nullptr;
    return ReadOwnedText("SELECT vi_prog_id FROM classes WHERE clsid = ?1", RegistryForm(clsid),
                         REGDB_E_CLASSNOTREG, NotRegisteredText(clsid), progId);
  });
}

HRESULT CoGetCategoryName(const CATID& catid, char16_t** name) {
  return ReportingCall([&] {
    if (name == nullptr) return Failure(E_POINTER, "no place for the name given");
    *name = nullptr;
    return ReadOwnedText("SELECT name FROM categories WHERE catid = ?1", RegistryForm(catid),
                         CAT_E_CATIDNOEXIST,
                         "category " + RegistryForm(catid) + " is not registered", name);
  });
}

HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid) {
  return ReportingCall([&] {
    if (progId == nullptr || clsid == nullptr) return Failure(E_POINTER, "a null argument");
    *clsid = GUID_NULL;
    bool found = false;
    // The path class converts the 16-bit text to the UTF-8 in which the registry compares.
    const std::string key = fs::path(std::u16string(progId)).string();
    const HRESULT hr = ReadRows(
        "SELECT clsid FROM classes WHERE prog_id = ?1 OR vi_prog_id = ?1 ORDER BY rowid LIMIT 1",
        key, [&](const Statement& row) { found = ParseRegistryForm(row.Text(0), clsid); });
    if (FAILED(hr)) return hr;
    return found ? S_OK : Failure(CO_E_CLASSSTRING, "no class is registered as '" + key + "'");
  });
}

// The mark belongs to the server path, not to its classes' rows, so that registering a class
// again, or another class of the server, keeps it.
HRESULT CoSetServerIsolated(const char* serverPath, boolean isolated) {
  return ReportingCall([&] {
    std::string path;
    if (const HRESULT hr = ServerPathToStore(serverPath, &path); FAILED(hr)) return hr;
    return WriteInTransaction([&](sqlite3* db) {
      Statement change(db, isolated ? "INSERT OR IGNORE INTO isolated_servers(server_path) "
                                      "VALUES(?1)"
                                    : "DELETE FROM isolated_servers WHERE server_path = ?1");
      return change.Bind(path).Run();
    });
  });
}

HRESULT CoGetClassIsolated(REFCLSID clsid, boolean* isolated) {
  return ReportingCall([&] {
    if (isolated == nullptr) return Failure(E_POINTER, "no place for the answer given");
    *isolated = 0;
    bool marked = false;
    const HRESULT hr = ReadClassIsolated(clsid, &marked);
    if (SUCCEEDED(hr)) *isolated = marked ? 1 : 0;
    return hr;
  });
}

HRESULT CoRegisterRemoteClass(REFCLSID clsid, const char16_t* className, const char16_t* progId,
                              const char16_t* versionIndependentProgId, const char* address,
                              const char* fingerprint) {
  return ReportingCall([&] {
    if (address == nullptr || *address == '\0' || fingerprint == nullptr || *fingerprint == '\0') {
      return Failure(E_INVALIDARG, "a remote class needs its agent's address and fingerprint");
    }
    const std::string key = RegistryForm(clsid);
    return WriteInTransaction([&](sqlite3* db) {
      if (const int rc = WriteClassRow(db, key, className, "", progId, versionIndependentProgId);
          rc != SQLITE_OK) {
        return rc;
      }
      Statement mark(db,
                     "INSERT INTO remote_classes(clsid, address, fingerprint) VALUES(?1, ?2, ?3) "
                     "ON CONFLICT(clsid) DO UPDATE SET address = excluded.address, "
                     "fingerprint = excluded.fingerprint");
      return mark.Bind(key).Bind(std::string(address)).Bind(std::string(fingerprint)).Run();
    });
  });
}

HRESULT CoGetClassRemote(REFCLSID clsid, char** address, char** fingerprint) {
  return ReportingCall([&] {
    if (address == nullptr || fingerprint == nullptr) {
      return Failure(E_POINTER, "no place for the answer given");
    }
    *address = nullptr;
    *fingerprint = nullptr;
    std::string agent, pin;
    if (const HRESULT hr = ReadClassRemote(clsid, &agent, &pin); FAILED(hr)) return hr;
    if (agent.empty()) return S_OK;
    *address = OwnedCopy(agent);
    *fingerprint = OwnedCopy(pin);
    if (*address != nullptr && *fingerprint != nullptr) return S_OK;
    CoTaskMemFree(std::exchange(*address, nullptr));
    CoTaskMemFree(std::exchange(*fingerprint, nullptr));
    return E_OUTOFMEMORY;
  });
}

HRESULT CoGetRegistryPath(char16_t** path) {
  return ReportingCall([&] {
    if (path == nullptr) return Failure(E_POINTER, "no place for the path given");
    *path = nullptr;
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
