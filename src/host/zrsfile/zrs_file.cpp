/*
 * Builds a complete SQLite database under a side name and then renames it over the requested path.
 * Write runs the whole sequence with the start time and duration set beforehand: it picks the side
 * name, fills the database in one transaction, closes it and publishes it. Any standard exception
 * on the way leads to Fail, which cleans up the disk and keeps the message for GetError.
 */
#include "host/zrsfile/zrs_file.h"

#include <exception>

#include "host/general/string_util.h"
#include "host/zrsfile/event_inserter.h"
#include "host/zrsfile/side_file.h"
#include "host/zrsfile/sqlite_handle.h"
#include "host/zrsfile/zrs_format.h"

namespace {

using zrsfile::SqliteDatabase;

void WriteDatabase(const std::u16string& path, const KCGenTime& startTime,
                   const KCGenTimeDiff& duration, const std::vector<ZRSEvent::Event>& events,
                   const ZRSEvent::ElementNames& names) {
  SqliteDatabase db(kstringutil::ToUtf8(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // No one opens the side file before it is renamed, and a failed write throws it away whole,
  // so its rollback journal need not reach the disk.
  db.Execute("PRAGMA journal_mode = MEMORY");
  db.Execute("BEGIN");
  zrsfile::CreateTables(db);
  zrsfile::SetUserVersion(db, zrsfile::kFormatVersion);
  zrsfile::InsertRecording(db, startTime, duration);
  {
    // This scope finalizes the inserter's prepared statements before Close, because sqlite3_close
    // refuses a connection that still has some.
    zrsfile::EventInserter inserter(db);
    std::int64_t seq = 0;
    for (const ZRSEvent::Event& event : events) inserter.Insert(seq++, event);
    inserter.InsertNames(names);
  }
  db.Execute("COMMIT");
  db.Close();
}

void Discard(const std::u16string& sidePath, const std::u16string& path) noexcept {
  // The side path is empty when making the name itself failed; the suffixes alone would then name
  // files such as "-wal" in the current folder.
  if (!sidePath.empty()) zrsfile::RemoveDatabaseFiles(sidePath);
  try {
    std::error_code ignored;
    if (zrsfile::IsEmptyFile(zrsfile::ToFsPath(path))) {
      std::filesystem::remove(zrsfile::ToFsPath(path), ignored);
    }
  } catch (...) {
    // Only an allocation can fail here; there is nothing left to clean up with.
  }
}

}  // namespace

KCZRSZrsFile::KCZRSZrsFile(const std::u16string& path) : m_path(path) {}

KCZRSZrsFile::~KCZRSZrsFile() = default;

void KCZRSZrsFile::SetStartTime(const KCGenTime& startTime) { m_startTime = startTime; }

void KCZRSZrsFile::SetDuration(const KCGenTimeDiff& duration) { m_duration = duration; }

bool KCZRSZrsFile::Write(const std::vector<ZRSEvent::Event>& events,
                         const ZRSEvent::ElementNames& names) noexcept {
  std::u16string sidePath;
  try {
    m_error.clear();
    sidePath = zrsfile::SidePath(m_path);
    WriteDatabase(sidePath, m_startTime, m_duration, events, names);
    zrsfile::Publish(sidePath, m_path);
    return true;
  } catch (const zrsfile::SqliteError& error) {
    // SqliteError and FileError are caught ahead of std::exception, their base, which would
    // otherwise take them and lose this shorter reason.
    Fail(sidePath, m_path + u": " + kstringutil::FromUtf8(error.Reason()));
  } catch (const zrsfile::FileError& error) {
    // No path is put in front, since a FileError's text already names its file.
    Fail(sidePath, kstringutil::FromUtf8(error.what()));
  } catch (const std::exception& error) {
    Fail(sidePath, m_path + u": " + kstringutil::FromUtf8(error.what()));
  }
  return false;
}

void KCZRSZrsFile::Fail(const std::u16string& sidePath, std::u16string error) noexcept {
  // Nothing of this write may stay.
  Discard(sidePath, m_path);
  m_error = std::move(error);
}
