#include "host/zrsfile/zrs_reader.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "host/general/string_util.h"
#include "host/zrsfile/sqlite_handle.h"
#include "host/zrsfile/zrs_format.h"

namespace {

using zrsfile::SqliteDatabase;
using zrsfile::SqliteStatement;

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Place(const char* table, std::int64_t seq) {
  return std::string(table) + " row of event " + std::to_string(seq);
}

std::int64_t IntegerColumn(const SqliteStatement& row, int column, const std::string& where) {
  if (row.ColumnType(column) != SQLITE_INTEGER) throw FormatError(where + ": not an integer");
  return row.ColumnInt64(column);
}

std::int32_t Int32Column(const SqliteStatement& row, int column, const std::string& where) {
  const std::int64_t value = IntegerColumn(row, column, where);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw FormatError(where + ": " + std::to_string(value) + " is not a 32-bit value");
  }
  return static_cast<std::int32_t>(value);
}

// A file from elsewhere may carry views, triggers or functions in its schema; the reader runs
// none of them and refuses what is not a plain table of the expected columns.
class FileLoader {
 public:
  explicit FileLoader(const std::string& utf8Path) : m_db(utf8Path, SQLITE_OPEN_READONLY) {
    sqlite3_db_config(m_db.Get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m_db.Get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(m_db.Get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(m_db.Get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  }

  void Load() {
    // One read transaction, so that the four tables are seen as of one moment.
    m_db.Execute("BEGIN");
    CheckVersion();
    for (const zrsfile::TableLayout& table : zrsfile::kTables) CheckTable(table);
    ReadRecording();
    ReadEvents();
    ReadItems();
    ReadValues();
    m_db.Execute("COMMIT");
  }

  KCGenTime startTime;
  KCGenTimeDiff duration;
  std::vector<ZRSEvent::Event> events;

 private:
  void CheckVersion() {
    SqliteStatement query(m_db, "PRAGMA user_version");
    const std::int64_t version = query.Step() ? query.ColumnInt64(0) : 0;
    if (version != zrsfile::kFormatVersion) {
      throw FormatError("user_version is " + std::to_string(version) + ", not " +
                        std::to_string(zrsfile::kFormatVersion));
    }
  }

  void CheckTable(const zrsfile::TableLayout& table) {
    SqliteStatement kind(m_db, "SELECT type FROM sqlite_master WHERE name = ?1");
    kind.BindText(1, table.name);
    if (!kind.Step() || kind.ColumnText(0) != "table") {
      throw FormatError(std::string("no table ") + table.name);
    }
    SqliteStatement columns(m_db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    columns.BindText(1, table.name);
    for (const char* expected : table.columns) {
      if (expected == nullptr) break;
      if (!columns.Step() || columns.ColumnText(0) != expected) {
        throw FormatError(std::string("table ") + table.name + " lacks column " + expected);
      }
    }
    if (columns.Step()) throw FormatError(std::string("table ") + table.name + " has more columns");
  }

  void ReadRecording() {
    SqliteStatement query(m_db, "SELECT start_time_us, duration_us FROM recording");
    if (!query.Step()) throw FormatError("table recording has no row");
    startTime = KCGenTime::FromMicroseconds(IntegerColumn(query, 0, "recording.start_time_us"));
    duration = KCGenTimeDiff(IntegerColumn(query, 1, "recording.duration_us"));
    if (query.Step()) throw FormatError("table recording has more than one row");
  }

  void ReadEvents() {
    SqliteStatement query(m_db,
                          "SELECT seq, time_offset_us, first_element, third_element, state, "
                          "comment, trailing FROM events ORDER BY seq");
    while (query.Step()) {
      const auto expected = static_cast<std::int64_t>(events.size());
      const std::string where = "event " + std::to_string(expected);
      if (IntegerColumn(query, 0, where + ", seq") != expected) {
        throw FormatError(where + ": seq does not follow on");
      }
      ZRSEvent::Event& event = events.emplace_back();
      event.timeOffset = KCGenTimeDiff(IntegerColumn(query, 1, where + ", time_offset_us"));
      event.firstElement = Int32Column(query, 2, where + ", first_element");
      event.details.thirdElement = Int32Column(query, 3, where + ", third_element");
      event.state = State(Int32Column(query, 4, where + ", state"), where);
      if (query.ColumnType(5) != SQLITE_TEXT) throw FormatError(where + ", comment: not a text");
      event.comment = kstringutil::FromUtf8(query.ColumnText(5));
      event.trailing = Int32Column(query, 6, where + ", trailing");
    }
  }

  void ReadItems() {
    SqliteStatement query(
        m_db, "SELECT event_seq, position, element FROM event_items ORDER BY event_seq, position");
    while (query.Step()) {
      ZRSEvent::Event& event = Owner(query, "event_items");
      const std::string where = Place("event_items", query.ColumnInt64(0));
      std::vector<std::int32_t>& items = event.details.itemElements;
      if (IntegerColumn(query, 1, where + ", position") !=
          static_cast<std::int64_t>(items.size())) {
        throw FormatError(where + ": position does not follow on");
      }
      items.push_back(Int32Column(query, 2, where + ", element"));
    }
  }

  void ReadValues() {
    SqliteStatement query(
        m_db, "SELECT event_seq, element, value FROM event_values ORDER BY event_seq, element");
    while (query.Step()) {
      ZRSEvent::Event& event = Owner(query, "event_values");
      const std::string where = Place("event_values", query.ColumnInt64(0));
      const std::int32_t element = Int32Column(query, 1, where + ", element");
      if (!event.details.itemValues.emplace(element, Value(query, 2, where)).second) {
        throw FormatError(where + ": element " + std::to_string(element) + " twice");
      }
    }
  }

  // The event that an item or value row belongs to, by its event_seq in column 0.
  ZRSEvent::Event& Owner(const SqliteStatement& row, const char* table) {
    const std::int64_t seq = IntegerColumn(row, 0, std::string(table) + ".event_seq");
    if (seq < 0 || seq >= static_cast<std::int64_t>(events.size())) {
      throw FormatError(std::string(table) + ".event_seq " + std::to_string(seq) +
                        " names no event");
    }
    return events[static_cast<std::size_t>(seq)];
  }

  static ZRS::EventState State(std::int32_t value, const std::string& where) {
    if (value < ZRS::eEventStateNone || value > ZRS::eEventStateEnd) {
      throw FormatError(where + ", state: " + std::to_string(value) + " is no event state");
    }
    return static_cast<ZRS::EventState>(value);
  }

  static double Value(const SqliteStatement& row, int column, const std::string& where) {
    switch (row.ColumnType(column)) {
      case SQLITE_NULL:
        return std::numeric_limits<double>::quiet_NaN();
      case SQLITE_FLOAT:
      case SQLITE_INTEGER:
        return row.ColumnDouble(column);
      default:
        throw FormatError(where + ", value: not a number");
    }
  }

  SqliteDatabase m_db;
};

}  // namespace

KCZRSZrsReader::KCZRSZrsReader(const std::u16string& path) : m_path(path) {}

KCZRSZrsReader::~KCZRSZrsReader() = default;

bool KCZRSZrsReader::Read() noexcept {
  try {
    Load();
    m_error.clear();
    return true;
  } catch (const std::exception& error) {
    m_startTime = KCGenTime();
    m_duration = KCGenTimeDiff();
    m_events.clear();
    m_error = u"not an event-data file: " + kstringutil::FromUtf8(error.what());
    return false;
  }
}

void KCZRSZrsReader::Load() {
  FileLoader loader(kstringutil::ToUtf8(m_path));
  loader.Load();
  m_startTime = loader.startTime;
  m_duration = loader.duration;
  m_events = std::move(loader.events);
}
