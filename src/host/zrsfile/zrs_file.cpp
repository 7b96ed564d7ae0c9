#include "host/zrsfile/zrs_file.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "host/general/guid.h"
#include "host/general/string_util.h"
#include "host/zrsfile/sqlite_handle.h"
#include "host/zrsfile/zrs_format.h"

namespace {

namespace fs = std::filesystem;
using zrsfile::SqliteDatabase;
using zrsfile::SqliteStatement;

// The same bytes that the general library's file functions use for a 16-bit path.
fs::path ToFsPath(const std::u16string& path) {
  const std::string utf8 = kstringutil::ToUtf8(path);
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Beside the file, so that the rename which publishes it stays within one file system; a
// fresh GUID keeps two writers of one path apart.
std::u16string SidePath(const std::u16string& path) {
  const std::u16string guid = KCGenGUID(KCGenGUID::eCreateModeNew).ToString();
  return path + u"." + guid.substr(1, guid.size() - 2) + u".part";
}

void InsertRecording(const SqliteDatabase& db, const KCGenTime& startTime,
                     const KCGenTimeDiff& duration) {
  SqliteStatement insert(db, "INSERT INTO recording VALUES (?1, ?2)");
  insert.BindInt64(1, startTime.GetMicroseconds());
  insert.BindInt64(2, duration.GetMicroseconds());
  insert.Insert();
}

class EventInserter {
 public:
  explicit EventInserter(const SqliteDatabase& db)
      : m_event(db, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
        m_item(db, "INSERT INTO event_items VALUES (?1, ?2, ?3)"),
        m_value(db, "INSERT INTO event_values VALUES (?1, ?2, ?3)") {}

  void Insert(std::int64_t seq, const ZRSEvent::Event& event) {
    const std::string comment = kstringutil::ToUtf8(event.comment);
    m_event.BindInt64(1, seq);
    m_event.BindInt64(2, event.timeOffset.GetMicroseconds());
    m_event.BindInt64(3, event.firstElement);
    m_event.BindInt64(4, event.details.thirdElement);
    m_event.BindInt64(5, event.state);
    m_event.BindText(6, comment);
    m_event.BindInt64(7, event.trailing);
    m_event.Insert();
    InsertItems(seq, event.details);
    InsertValues(seq, event.details);
  }

 private:
  void InsertItems(std::int64_t seq, const ZRSEvent::Event::Details& details) {
    std::int64_t position = 0;
    for (const std::int32_t element : details.itemElements) {
      m_item.BindInt64(1, seq);
      m_item.BindInt64(2, position++);
      m_item.BindInt64(3, element);
      m_item.Insert();
    }
  }

  void InsertValues(std::int64_t seq, const ZRSEvent::Event::Details& details) {
    for (const auto& [element, value] : details.itemValues) {
      m_value.BindInt64(1, seq);
      m_value.BindInt64(2, element);
      // SQLite would store a NaN as NULL anyway; saying so keeps the file's meaning explicit.
      if (std::isnan(value)) {
        m_value.BindNull(3);
      } else {
        m_value.BindDouble(3, value);
      }
      m_value.Insert();
    }
  }

  SqliteStatement m_event;
  SqliteStatement m_item;
  SqliteStatement m_value;
};

void WriteDatabase(const std::u16string& path, const KCGenTime& startTime,
                   const KCGenTimeDiff& duration, const std::vector<ZRSEvent::Event>& events) {
  SqliteDatabase db(kstringutil::ToUtf8(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // No one opens the side file before it is renamed, and a failed write throws it away whole,
  // so its rollback journal need not reach the disk.
  db.Execute("PRAGMA journal_mode = MEMORY");
  db.Execute("BEGIN");
  db.Execute(zrsfile::kSchemaSql);
  InsertRecording(db, startTime, duration);
  {
    EventInserter inserter(db);
    std::int64_t seq = 0;
    for (const ZRSEvent::Event& event : events) inserter.Insert(seq++, event);
  }
  db.Execute("COMMIT");
  db.Close();
}

bool IsEmptyFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && fs::file_size(path, error) == 0 && !error;
}

void Discard(const std::u16string& sidePath, const std::u16string& path) noexcept {
  try {
    std::error_code ignored;
    if (!sidePath.empty()) fs::remove(ToFsPath(sidePath), ignored);
    if (IsEmptyFile(ToFsPath(path))) fs::remove(ToFsPath(path), ignored);
  } catch (...) {
    // Only an allocation can fail here; there is nothing left to clean up with.
  }
}

}  // namespace

KCZRSZrsFile::KCZRSZrsFile(const std::u16string& path) : m_path(path) {}

KCZRSZrsFile::~KCZRSZrsFile() = default;

void KCZRSZrsFile::SetStartTime(const KCGenTime& startTime) { m_startTime = startTime; }

void KCZRSZrsFile::SetDuration(const KCGenTimeDiff& duration) { m_duration = duration; }

bool KCZRSZrsFile::Write(const std::vector<ZRSEvent::Event>& events) noexcept {
  std::u16string sidePath;
  try {
    sidePath = SidePath(m_path);
    WriteDatabase(sidePath, m_startTime, m_duration, events);
    fs::rename(ToFsPath(sidePath), ToFsPath(m_path));
    return true;
  } catch (...) {
    // SQLite, the file system or an allocation failed: nothing of this write may stay.
    Discard(sidePath, m_path);
    return false;
  }
}
