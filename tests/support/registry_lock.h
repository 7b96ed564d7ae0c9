// Holds a class registry file in an exclusive transaction, as a writer of another connection
// or process does while it commits, until Release. Release may come from another thread.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace lum_test {

class RegistryLock {
 public:
  explicit RegistryLock(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) Fail("cannot open " + file.string());
    Run("BEGIN EXCLUSIVE");
  }
  ~RegistryLock() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  // Runs sql inside the held transaction: a change that others see only after Release.
  void Run(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Fail(sql + ": " + sqlite3_errmsg(db_));
    }
  }
  void Release() {
    Run("COMMIT");
    held_ = false;
  }

 private:
  [[noreturn]] void Fail(const std::string& message) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error(message);
  }

  sqlite3* db_ = nullptr;
  bool held_ = true;
};

}  // namespace lum_test
