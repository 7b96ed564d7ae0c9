#include "host/zrsfile/sqlite_handle.h"

#include <cerrno>
#include <system_error>

namespace zrsfile {

namespace {

// SQLite's memory statistics, which nothing here reads, take one process-wide lock at every
// allocation and free: with a journal per event plug-in, writers on many threads queue on it.
// Set as the library loads, before SQLite is first used; once SQLite is in use it is refused
// and changes nothing.
[[maybe_unused]] const int kMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// The system's reason counts only where SQLite says a file operation failed; elsewhere the
// last errno may be left over from a harmless probe. SQLite keeps the errno of some failures
// only; for the others it is still the thread's errno, read before anything can change it.
std::string Reason(sqlite3* db, int result, int lastErrno) {
  std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
  const int primary = result & 0xff;
  const int kept = db != nullptr ? sqlite3_system_errno(db) : 0;
  const int systemError = kept != 0 ? kept : lastErrno;
  if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && systemError != 0) {
    reason += " (" + std::generic_category().message(systemError) + ")";
  }
  return reason;
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::string& utf8Path, int openFlags) {
  const int result = sqlite3_open_v2(utf8Path.c_str(), &m_db, openFlags, nullptr);
  if (result != SQLITE_OK) {
    const int lastErrno = errno;
    // A connection comes back even when opening failed, so that the reason can be read.
    std::string reason = Reason(m_db, result, lastErrno);
    std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(result);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    throw SqliteError("cannot open " + utf8Path + ": " + message, std::move(reason));
  }
  sqlite3_extended_result_codes(m_db, 1);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(m_db); }

void SqliteDatabase::Execute(const char* sql) {
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
}

void SqliteDatabase::Close() {
  if (sqlite3_close(m_db) != SQLITE_OK) Fail("close");
  m_db = nullptr;
}

SqliteError SqliteDatabase::Error(std::string_view what) const {
  const int lastErrno = errno;
  return SqliteError(std::string(what) + ": " + sqlite3_errmsg(m_db),
                     Reason(m_db, sqlite3_extended_errcode(m_db), lastErrno));
}

void SqliteDatabase::Fail(std::string_view what) const { throw Error(what); }

SqliteStatement::SqliteStatement(const SqliteDatabase& db, const char* sql) : m_db(db) {
  if (sqlite3_prepare_v2(db.Get(), sql, -1, &m_stmt, nullptr) != SQLITE_OK) db.Fail(sql);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(m_stmt); }

void SqliteStatement::BindInt64(int index, std::int64_t value) {
  CheckBind(sqlite3_bind_int64(m_stmt, index, value));
}

void SqliteStatement::BindDouble(int index, double value) {
  CheckBind(sqlite3_bind_double(m_stmt, index, value));
}

void SqliteStatement::BindNull(int index) { CheckBind(sqlite3_bind_null(m_stmt, index)); }

void SqliteStatement::BindText(int index, std::string_view utf8) {
  // A null pointer would bind NULL, and an empty comment is still a text.
  const char* text = utf8.data() != nullptr ? utf8.data() : "";
  CheckBind(sqlite3_bind_text64(m_stmt, index, text, utf8.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void SqliteStatement::Insert() {
  if (sqlite3_step(m_stmt) == SQLITE_DONE) {
    sqlite3_reset(m_stmt);
    return;
  }
  // The reason is read before the reset, which may replace it.
  const SqliteError error = m_db.Error(sqlite3_sql(m_stmt));
  sqlite3_reset(m_stmt);
  throw error;
}

bool SqliteStatement::Step() {
  const int result = sqlite3_step(m_stmt);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  m_db.Fail(sqlite3_sql(m_stmt));
}

std::string_view SqliteStatement::ColumnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))};
}

void SqliteStatement::CheckBind(int result) {
  if (result != SQLITE_OK) m_db.Fail("bind");
}

}  // namespace zrsfile
