// Plain SQLite access for tests that check a file as any SQLite client would see it.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lum_test {

// SQLite takes file names in UTF-8 on every platform.
inline std::string SqliteFileName(const std::filesystem::path& file) {
  const std::u8string name = file.u8string();
  return std::string(name.begin(), name.end());
}

// Each row of the query as its columns' texts joined by '|', NULL as "NULL", as the sqlite3
// shell prints them.
inline std::vector<std::string> QueryRows(const std::filesystem::path& file,
                                          const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(SqliteFileName(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(sql + ": " + message);
  }
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (column > 0) row += '|';
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      row += text != nullptr ? text : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Runs statements on the file, making it when it is missing.
inline void ExecuteSql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(SqliteFileName(file).c_str(), &db);
  char* error = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (result != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
}

// A folder below base whose path is longer than SQLite's file layer accepts (512 bytes on
// Unix), so that writing a database there fails even for root, for whom permission bits do
// not count. Made with the file system, which takes much longer paths.
inline std::filesystem::path FolderTooDeepForSqlite(const std::filesystem::path& base) {
  std::filesystem::path folder = base;
  while (folder.native().size() <= 700) folder /= std::string(200, 'd');
  std::filesystem::create_directories(folder);
  return folder;
}

// Whether SQLite refuses to make a database in the folder; tests that rely on it check first.
inline bool SqliteRefusesFolder(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / "probe.db";
  sqlite3* db = nullptr;
  const int result = sqlite3_open(SqliteFileName(probe).c_str(), &db);
  const bool refused = result != SQLITE_OK || sqlite3_exec(db, "CREATE TABLE t (a)", nullptr,
                                                           nullptr, nullptr) != SQLITE_OK;
  sqlite3_close(db);
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return refused;
}

}  // namespace lum_test
