#include "host/zrsfile/zrs_journal.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "host/general/durable_file.h"
#include "host/general/string_util.h"
#include "host/zrsfile/event_inserter.h"
#include "host/zrsfile/side_file.h"
#include "host/zrsfile/sqlite_handle.h"
#include "host/zrsfile/zrs_format.h"

namespace {

namespace fs = std::filesystem;
using zrsfile::SqliteDatabase;
using zrsfile::SqliteStatement;

// Long enough for a reader's snapshot or a checkpoint by another connection to end.
constexpr int kBusyTimeoutMs = 5000;

std::string Utf8(const std::u16string& text) { return kstringutil::ToUtf8(text); }

std::int64_t QueryInteger(const SqliteDatabase& db, const char* sql) {
  SqliteStatement query(db, sql);
  if (!query.Step()) throw std::runtime_error(std::string(sql) + " gives no row");
  return query.ColumnInt64(0);
}

// SQLite answers with the mode it is in, which stays the old one when it cannot change.
void SetJournalMode(const SqliteDatabase& db, const std::string& mode) {
  const std::string sql = "PRAGMA journal_mode = " + mode;
  SqliteStatement query(db, sql.c_str());
  const std::string now = query.Step() ? std::string(query.ColumnText(0)) : "";
  if (now != mode) {
    throw std::runtime_error("cannot change to journal mode " + mode + " (still " + now +
                             "; another connection may hold the file open)");
  }
}

void SyncFileAndFolder(const fs::path& file) {
  std::string error;
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (!KCGenDurableFile::SyncFile(file, &error) || !KCGenDurableFile::SyncFolder(folder, &error)) {
    throw zrsfile::FileError(error);
  }
}

// "<path>: <reason>"; a file error already names the file it concerns.
std::u16string Message(const std::u16string& path, const std::exception& error) {
  if (const auto* sqlite = dynamic_cast<const zrsfile::SqliteError*>(&error)) {
    return path + u": " + kstringutil::FromUtf8(sqlite->Reason());
  }
  if (dynamic_cast<const zrsfile::FileError*>(&error) != nullptr) {
    return kstringutil::FromUtf8(error.what());
  }
  return path + u": " + kstringutil::FromUtf8(error.what());
}

// A file that a recording did not leave: why Recover refuses it.
class NotRecoverable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FileKind { kJournal, kFinished };

// Each schema entry as "type|name|table|sql", so that two schemas compare byte for byte.
std::vector<std::string> SchemaOf(const SqliteDatabase& db) {
  SqliteStatement query(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  std::vector<std::string> entries;
  while (query.Step()) {
    entries.push_back(std::string(query.ColumnText(0)) + "|" + std::string(query.ColumnText(1)) +
                      "|" + std::string(query.ColumnText(2)) + "|" +
                      std::string(query.ColumnText(3)));
  }
  return entries;
}

// A file made before the elements table came has all the other tables, and stays without it.
std::vector<std::string> ExpectedSchema(FileKind kind, bool withElements) {
  SqliteDatabase db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  db.Execute(zrsfile::kSchemaSql);
  if (withElements) db.Execute(zrsfile::kElementsTableSql);
  if (kind == FileKind::kJournal) db.Execute(zrsfile::kJournalTableSql);
  return SchemaOf(db);
}

bool IsSchemaOf(const SqliteDatabase& db, FileKind kind) {
  const std::vector<std::string> schema = SchemaOf(db);
  return schema == ExpectedSchema(kind, true) || schema == ExpectedSchema(kind, false);
}

FileKind CheckKind(const SqliteDatabase& db) {
  const std::int64_t version = QueryInteger(db, "PRAGMA user_version");
  if (version != zrsfile::kJournalVersion && version != zrsfile::kFormatVersion) {
    throw NotRecoverable("user_version " + std::to_string(version) +
                         " is neither a journal's nor an event-data file's");
  }
  const FileKind kind =
      version == zrsfile::kJournalVersion ? FileKind::kJournal : FileKind::kFinished;
  if (!IsSchemaOf(db, kind)) {
    throw NotRecoverable(kind == FileKind::kJournal ? "not the tables of an event-data journal"
                                                    : "not the tables of an event-data file");
  }
  const char* rows = kind == FileKind::kJournal ? "SELECT count(*) FROM journal"
                                                : "SELECT count(*) FROM recording";
  if (QueryInteger(db, rows) != 1) {
    throw NotRecoverable(kind == FileKind::kJournal ? "the journal table has not one row"
                                                    : "the recording table has not one row");
  }
  return kind;
}

// The journal's own row becomes the recording row; a known stop ends the duration there.
void Finish(SqliteDatabase& db, const std::optional<KCGenTime>& stop) {
  db.Execute("BEGIN IMMEDIATE");
  KCGenTime start;
  KCGenTimeDiff duration;
  {
    SqliteStatement row(db, "SELECT start_time_us, last_write_us FROM journal");
    if (!row.Step()) throw NotRecoverable("the journal table has no row");
    start = KCGenTime::FromMicroseconds(row.ColumnInt64(0));
    // Without a start the recording never began, and the time of the last write says nothing.
    if (start.GetMicroseconds() != 0) {
      KCGenTime end = KCGenTime::FromMicroseconds(row.ColumnInt64(1));
      if (stop && *stop < end) end = *stop;
      duration = std::max(end - start, KCGenTimeDiff());
    }
  }
  db.Execute("DROP TABLE journal");
  zrsfile::InsertRecording(db, start, duration);
  zrsfile::SetUserVersion(db, zrsfile::kFormatVersion);
  db.Execute("COMMIT");
}

// The journal is read through a read-only connection and copied whole, as of one moment, with
// VACUUM INTO; only the copy is changed.
class Recovery {
 public:
  Recovery(const std::u16string& journal, const std::u16string& target,
           const std::optional<KCGenTime>& stop)
      : m_journal(journal), m_target(target), m_side(zrsfile::SidePath(target)), m_stop(stop) {}
  ~Recovery() {
    if (!m_published) zrsfile::RemoveDatabaseFiles(m_side);
  }
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // The number of records in the file made.
  std::uint64_t Run() {
    RefuseTargetAtJournal();
    Copy();
    const std::uint64_t events = FinishCopy();
    zrsfile::Publish(m_side, m_target);
    m_published = true;
    return events;
  }

 private:
  void RefuseTargetAtJournal() const {
    std::error_code error;
    const fs::path journal = fs::weakly_canonical(zrsfile::ToFsPath(m_journal), error);
    const fs::path target = fs::weakly_canonical(zrsfile::ToFsPath(m_target), error);
    if (!error && journal == target) throw NotRecoverable("the target is the journal itself");
  }

  void Copy() {
    SqliteDatabase source(Utf8(m_journal), SQLITE_OPEN_READONLY);
    // A file from elsewhere may carry views or triggers: nothing in it is run.
    sqlite3_db_config(source.Get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(source.Get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(source.Get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(source.Get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_busy_timeout(source.Get(), kBusyTimeoutMs);
    CheckKind(source);
    SqliteStatement vacuum(source, "VACUUM INTO ?1");
    const std::string side = Utf8(m_side);
    vacuum.BindText(1, side);
    try {
      vacuum.Insert();
    } catch (const zrsfile::SqliteError& error) {
      throw zrsfile::FileError(Utf8(m_journal) + ": cannot be copied to " + Utf8(m_target) + ": " +
                               error.Reason());
    }
  }

  // The copy is checked again: it is what is published, and the journal may have grown since.
  std::uint64_t FinishCopy() {
    try {
      SqliteDatabase copy(Utf8(m_side), SQLITE_OPEN_READWRITE);
      SetJournalMode(copy, "delete");
      copy.Execute("PRAGMA synchronous = FULL");
      if (CheckKind(copy) == FileKind::kJournal) Finish(copy, m_stop);
      const std::int64_t events = QueryInteger(copy, "SELECT count(*) FROM events");
      copy.Close();
      return static_cast<std::uint64_t>(events);
    } catch (const zrsfile::SqliteError& error) {
      throw zrsfile::FileError(Utf8(m_target) + ": " + error.Reason());
    }
  }

  const std::u16string m_journal;
  const std::u16string m_target;
  const std::u16string m_side;
  const std::optional<KCGenTime> m_stop;
  bool m_published = false;
};

}  // namespace

struct KCZRSZrsJournal::Connection {
  explicit Connection(const std::u16string& path)
      : db(Utf8(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    sqlite3_busy_timeout(db.Get(), kBusyTimeoutMs);
  }

  // Kept prepared for the whole recording, once the tables exist.
  void Prepare() {
    inserter.emplace(db);
    touch.emplace(db, "UPDATE journal SET last_write_us = ?1");
  }

  SqliteDatabase db;
  std::optional<zrsfile::EventInserter> inserter;
  std::optional<SqliteStatement> touch;
};

KCZRSZrsJournal::KCZRSZrsJournal(const std::u16string& path) : m_path(path) {}

KCZRSZrsJournal::~KCZRSZrsJournal() = default;

bool KCZRSZrsJournal::Open() noexcept {
  try {
    if (m_connection) throw std::runtime_error("the journal is open already");
    const fs::path file = zrsfile::ToFsPath(m_path);
    std::error_code error;
    const bool existed = fs::exists(file, error);
    if (existed && !zrsfile::IsEmptyFile(file)) {
      throw std::runtime_error("not an empty file; a journal is made only in a new or empty one");
    }
    std::vector<fs::path> absentCompanions;  // what SQLite may make beside it
    for (const char16_t* suffix : {u"-journal", u"-wal", u"-shm"}) {
      const fs::path companion = zrsfile::ToFsPath(m_path + suffix);
      if (!fs::exists(companion, error)) absentCompanions.push_back(companion);
    }
    try {
      MakeJournal();
    } catch (...) {
      // What stood at the path was empty or nothing: so it is left again.
      m_connection.reset();
      for (const fs::path& companion : absentCompanions) fs::remove(companion, error);
      if (existed) {
        fs::resize_file(file, 0, error);
      } else {
        fs::remove(file, error);
      }
      throw;
    }
    m_eventCount = 0;
    return true;
  } catch (const std::exception& error) {
    return Fail(error);
  }
}

void KCZRSZrsJournal::MakeJournal() {
  auto connection = std::make_unique<Connection>(m_path);
  SqliteDatabase& db = connection->db;
  SetJournalMode(db, "wal");
  // Each commit syncs the WAL, so that a power cut loses at most the pass being written: with
  // NORMAL the passes since the last checkpoint could go, up to the system's writeback delay.
  db.Execute("PRAGMA synchronous = FULL");
  db.Execute("BEGIN IMMEDIATE");
  zrsfile::CreateTables(db);
  db.Execute(zrsfile::kJournalTableSql);
  zrsfile::SetUserVersion(db, zrsfile::kJournalVersion);
  SqliteStatement row(db, "INSERT INTO journal VALUES (0, ?1)");
  row.BindInt64(1, KCGenTime::Now().GetMicroseconds());
  row.Insert();
  db.Execute("COMMIT");
  connection->Prepare();
  m_connection = std::move(connection);
  // The journal's name and its WAL's must survive a power cut too.
  std::string error;
  const fs::path file = zrsfile::ToFsPath(m_path);
  if (!KCGenDurableFile::SyncFolder(file.parent_path().empty() ? fs::path(".") : file.parent_path(),
                                    &error)) {
    throw zrsfile::FileError(error);
  }
}

bool KCZRSZrsJournal::SetStartTime(const KCGenTime& start) noexcept {
  try {
    if (!m_connection) throw std::runtime_error("the journal is not open");
    SqliteStatement update(m_connection->db,
                           "UPDATE journal SET start_time_us = ?1, last_write_us = ?2");
    update.BindInt64(1, start.GetMicroseconds());
    update.BindInt64(2, KCGenTime::Now().GetMicroseconds());
    update.Insert();
    return true;
  } catch (const std::exception& error) {
    return Fail(error);
  }
}

bool KCZRSZrsJournal::Append(const std::vector<ZRSEvent::Event>& events,
                             const ZRSEvent::ElementNames& names) noexcept {
  try {
    if (!m_connection) throw std::runtime_error("the journal is not open");
    Connection& connection = *m_connection;
    connection.db.Execute("BEGIN IMMEDIATE");
    auto seq = static_cast<std::int64_t>(m_eventCount);
    for (const ZRSEvent::Event& event : events) connection.inserter->Insert(seq++, event);
    connection.inserter->InsertNames(names);
    connection.touch->BindInt64(1, KCGenTime::Now().GetMicroseconds());
    connection.touch->Insert();
    connection.db.Execute("COMMIT");
    m_eventCount = static_cast<std::uint64_t>(seq);
    return true;
  } catch (const std::exception& error) {
    RollBack();
    return Fail(error);
  }
}

bool KCZRSZrsJournal::Complete(const KCGenTime& start, const KCGenTimeDiff& duration) noexcept {
  try {
    if (!m_connection) throw std::runtime_error("the journal is not open");
    SqliteDatabase& db = m_connection->db;
    db.Execute("BEGIN IMMEDIATE");
    db.Execute("DROP TABLE journal");
    zrsfile::InsertRecording(db, start, duration);
    zrsfile::SetUserVersion(db, zrsfile::kFormatVersion);
    db.Execute("COMMIT");
    // Finished from here on; what follows only makes it a plain file that stays on disk.
    SetJournalMode(db, "delete");
    m_connection->touch.reset();
    m_connection->inserter.reset();
    db.Close();
    m_connection.reset();
    SyncFileAndFolder(zrsfile::ToFsPath(m_path));
    return true;
  } catch (const std::exception& error) {
    RollBack();
    m_connection.reset();
    return Fail(error);
  }
}

bool KCZRSZrsJournal::IsOpen() const { return m_connection != nullptr; }

std::uint64_t KCZRSZrsJournal::GetEventCount() const { return m_eventCount; }

const std::u16string& KCZRSZrsJournal::GetError() const { return m_error; }

bool KCZRSZrsJournal::Recover(const std::u16string& journal, const std::u16string& target,
                              std::uint64_t* events, std::u16string* error,
                              const std::optional<KCGenTime>& stop) noexcept {
  if (events != nullptr) *events = 0;
  try {
    Recovery recovery(journal, target, stop);
    const std::uint64_t recovered = recovery.Run();
    if (events != nullptr) *events = recovered;
    if (error != nullptr) error->clear();
    return true;
  } catch (const std::exception& failure) {
    try {
      if (error != nullptr) *error = Message(journal, failure);
    } catch (...) {
      // Only an allocation can fail here; the result says enough.
    }
    return false;
  }
}

void KCZRSZrsJournal::RemoveSideFiles(const std::u16string& folder) noexcept {
  try {
    std::error_code error;
    for (fs::directory_iterator entry(zrsfile::ToFsPath(folder), error), end;
         !error && entry != end; entry.increment(error)) {
      std::error_code ignored;
      if (zrsfile::IsSidePath(entry->path())) fs::remove(entry->path(), ignored);
    }
  } catch (...) {
    // Only an allocation can fail here; what is left stays for the next run.
  }
}

// SQLite rolls some failed transactions back itself; whatever is left open goes here.
void KCZRSZrsJournal::RollBack() noexcept {
  if (m_connection && m_connection->db.InTransaction()) {
    sqlite3_exec(m_connection->db.Get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

bool KCZRSZrsJournal::Fail(const std::exception& error) noexcept {
  try {
    m_error = Message(m_path, error);
  } catch (...) {
    m_error.clear();
  }
  return false;
}
