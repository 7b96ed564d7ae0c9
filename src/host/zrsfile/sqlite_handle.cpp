#include "host/zrsfile/sqlite_handle.h"

namespace zrsfile {

SqliteDatabase::SqliteDatabase(const std::string& utf8Path, int openFlags) {
  const int result = sqlite3_open_v2(utf8Path.c_str(), &m_db, openFlags, nullptr);
  if (result != SQLITE_OK) {
    // A connection comes back even when opening failed, so that the reason can be read.
    std::string reason = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(result);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    throw SqliteError("cannot open " + utf8Path + ": " + reason);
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

void SqliteDatabase::Fail(std::string_view what) const {
  throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(m_db));
}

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
  if (sqlite3_step(m_stmt) != SQLITE_DONE) m_db.Fail(sqlite3_sql(m_stmt));
  sqlite3_reset(m_stmt);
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
