// Owners of a SQLite connection and of a prepared statement for the event-data file's writers
// and reader. Every failure is thrown as a SqliteError that carries SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zrsfile {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& what, std::string reason)
      : std::runtime_error(what), m_reason(std::move(reason)) {}

  // SQLite's message alone, with the system's reason of a failed file operation, e.g.
  // "disk I/O error (File too large)": what a user is told about the file.
  const std::string& Reason() const { return m_reason; }

 private:
  std::string m_reason;
};

class SqliteDatabase {
 public:
  SqliteDatabase(const std::string& utf8Path, int openFlags);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  sqlite3* Get() const { return m_db; }
  void Execute(const char* sql);
  // Closes at once, so that a failure to finish the file is seen here and not lost in the
  // destructor.
  void Close();
  // The last failure of this connection, as thrown by Fail; to be called right after the call
  // that failed.
  SqliteError Error(std::string_view what) const;
  [[noreturn]] void Fail(std::string_view what) const;
  // Whether a transaction is open, also one that SQLite has not yet rolled back after a failure.
  bool InTransaction() const { return sqlite3_get_autocommit(m_db) == 0; }

 private:
  sqlite3* m_db = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(const SqliteDatabase& db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void BindInt64(int index, std::int64_t value);
  void BindDouble(int index, double value);
  void BindNull(int index);
  // The text must outlive the next Insert or Step.
  void BindText(int index, std::string_view utf8);
  void BindText(int index, std::u16string_view) = delete;

  // Runs an insert (or any statement without rows) and readies the statement for the next one,
  // also after a failure.
  void Insert();
  // Moves to the next row of a query; false after the last one.
  bool Step();

  int ColumnType(int column) const { return sqlite3_column_type(m_stmt, column); }
  std::int64_t ColumnInt64(int column) const { return sqlite3_column_int64(m_stmt, column); }
  double ColumnDouble(int column) const { return sqlite3_column_double(m_stmt, column); }
  std::string_view ColumnText(int column) const;

 private:
  void CheckBind(int result);

  const SqliteDatabase& m_db;
  sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace zrsfile
