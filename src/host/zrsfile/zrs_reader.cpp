#include "host/zrsfile/zrs_reader.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/general/string_util.h"
#include "host/zrsfile/sqlite_handle.h"
#include "host/zrsfile/zrs_format.h"

namespace {

namespace fs = std::filesystem;
using zrsfile::SqliteDatabase;
using zrsfile::SqliteStatement;

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is a journal: what a recording wrote before it finished.
class NeverSaved : public std::runtime_error {
 public:
  NeverSaved() : std::runtime_error("never saved") {}
};

std::u16string Text(std::string_view utf8) { return kstringutil::FromUtf8(utf8); }

// A Windows path goes as "file:///C:/folder/file", the drive's colon as it is.
std::string FileUri(const fs::path& file) {
  std::error_code error;
  const std::string path = kstringutil::ToUtf8(fs::absolute(file, error).generic_u16string());
  std::string uri = path.starts_with('/') ? "file://" : "file:///";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || std::string_view("/-._~:").find(c) != std::string::npos) {
      uri += c;
    } else {
      uri += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return uri;
}

// Immutable: no locks and no side files, so that reading leaves the folder as it was; the
// committed log of a journal, if any, is then not seen, and HasPendingLog tells of it first.
std::string ImmutableUri(const fs::path& file) { return FileUri(file) + "?immutable=1"; }

// Read only, with the locks that let the log's committed transactions be seen.
std::string ReadOnlyUri(const fs::path& file) { return FileUri(file) + "?mode=ro"; }

// A write-ahead log with content beside the file: its writer is still at it or was stopped;
// a finished file never has one.
bool HasPendingLog(const fs::path& file) {
  std::error_code error;
  const fs::path log(file.u16string() + u"-wal");
  return fs::is_regular_file(log, error) && fs::file_size(log, error) > 0 && !error;
}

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

ZRS::EventState State(std::int32_t value, const std::string& where) {
  if (value < ZRS::eEventStateNone || value > ZRS::eEventStateEnd) {
    throw FormatError(where + ", state: " + std::to_string(value) + " is no event state");
  }
  return static_cast<ZRS::EventState>(value);
}

double Value(const SqliteStatement& row, int column, const std::string& where) {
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

std::string TextColumn(const SqliteStatement& row, int column, const std::string& where) {
  if (row.ColumnType(column) != SQLITE_TEXT) throw FormatError(where + ": not a text");
  return std::string(row.ColumnText(column));
}

// The rows of the elements table, each checked: a kind of the three, a 32-bit id once per
// kind, a name, and an item text (or NULL) for items only.
ZRSEvent::ElementNames ReadElementNames(const SqliteDatabase& db) {
  SqliteStatement rows(db, "SELECT kind, element, name, item_text FROM elements");
  ZRSEvent::ElementNames names;
  while (rows.Step()) {
    const std::string kind = TextColumn(rows, 0, "elements.kind");
    const std::string where = "elements row " + kind + " ";
    const std::int32_t element = Int32Column(rows, 1, where + "element");
    const std::string place = where + std::to_string(element);
    const std::u16string name = Text(TextColumn(rows, 2, place + ", name"));
    const bool hasText = rows.ColumnType(3) != SQLITE_NULL;
    if (hasText && kind != zrsfile::kKindItem) throw FormatError(place + ": an item text");
    bool added = false;
    if (kind == zrsfile::kKindFirst) {
      added = names.firstNames.emplace(element, name).second;
    } else if (kind == zrsfile::kKindThird) {
      added = names.thirdNames.emplace(element, name).second;
    } else if (kind == zrsfile::kKindItem) {
      ZRSEvent::ElementNames::Item item{name, std::nullopt};
      if (hasText) item.text = Text(TextColumn(rows, 3, place + ", item_text"));
      added = names.items.emplace(element, std::move(item)).second;
    } else {
      throw FormatError("elements.kind: '" + kind + "' is no kind of element");
    }
    if (!added) throw FormatError(place + ": twice");
  }
  return names;
}

}  // namespace

// The records with their items and values, one at a time, in record order or by time: the three
// tables are walked side by side in that order, so that none of them is held whole. By time,
// each item and value row carries its record's time from a join, so that the walks keep step;
// a row whose record is missing comes first and is told as naming no event.
class KCZRSZrsReader::Cursor {
 public:
  enum class Order { kRecords, kTime };

  // In record order the walk begins at the record numbered from (0 for all of them).
  Cursor(const SqliteDatabase& db, Order order, std::int64_t from = 0)
      : m_order(order),
        m_events(db, order == Order::kRecords
                         ? "SELECT seq, time_offset_us, first_element, third_element, state, "
                           "comment, trailing FROM events WHERE seq >= ?1 ORDER BY seq"
                         : "SELECT seq, time_offset_us, first_element, third_element, state, "
                           "comment, trailing FROM events ORDER BY time_offset_us, seq"),
        m_items(db, order == Order::kRecords
                        ? "SELECT event_seq, position, element, 0 FROM event_items "
                          "WHERE event_seq >= ?1 ORDER BY event_seq, position"
                        : "SELECT i.event_seq, i.position, i.element, e.time_offset_us "
                          "FROM event_items i LEFT JOIN events e ON e.seq = i.event_seq "
                          "ORDER BY e.time_offset_us, i.event_seq, i.position"),
        m_values(db, order == Order::kRecords
                         ? "SELECT event_seq, element, value, 0 FROM event_values "
                           "WHERE event_seq >= ?1 ORDER BY event_seq, element"
                         : "SELECT v.event_seq, v.element, v.value, e.time_offset_us "
                           "FROM event_values v LEFT JOIN events e ON e.seq = v.event_seq "
                           "ORDER BY e.time_offset_us, v.event_seq, v.element"),
        m_next(from) {
    if (order == Order::kRecords) {
      // From the first record on, rows that name no record (any seq) are seen and refused.
      const std::int64_t least = from == 0 ? std::numeric_limits<std::int64_t>::min() : from;
      m_events.BindInt64(1, least);
      m_items.BindInt64(1, least);
      m_values.BindInt64(1, least);
    }
    // By time the seqs are not seen in order, so they are checked before.
    if (order == Order::kTime) CheckSeqs(db);
    m_itemRow = m_items.Step();
    m_valueRow = m_values.Step();
  }

  // False after the last record, once no item or value is left over.
  bool Next(ZRSEvent::Event* event) {
    if (!m_events.Step()) {
      if (m_itemRow) throw FormatError(Orphan(m_items, "event_items"));
      if (m_valueRow) throw FormatError(Orphan(m_values, "event_values"));
      return false;
    }
    *event = ZRSEvent::Event();
    const Key key = ReadEvent(event);
    ReadItems(key, event);
    ReadValues(key, event);
    return true;
  }

 private:
  // Where a record lies in the walk: its time (0 in record order) and its seq.
  using Key = std::pair<std::int64_t, std::int64_t>;

  static void CheckSeqs(const SqliteDatabase& db) {
    SqliteStatement seqs(db, "SELECT seq FROM events ORDER BY seq");
    for (std::int64_t next = 0; seqs.Step(); ++next) CheckSeq(seqs, next);
  }

  static void CheckSeq(const SqliteStatement& row, std::int64_t expected) {
    const std::string where = "event " + std::to_string(expected);
    if (IntegerColumn(row, 0, where + ", seq") != expected) {
      throw FormatError(where + ": seq does not follow on");
    }
  }

  Key ReadEvent(ZRSEvent::Event* event) {
    if (m_order == Order::kRecords) CheckSeq(m_events, m_next++);
    const std::int64_t seq = m_events.ColumnInt64(0);
    const std::string where = "event " + std::to_string(seq);
    event->timeOffset = KCGenTimeDiff(IntegerColumn(m_events, 1, where + ", time_offset_us"));
    event->firstElement = Int32Column(m_events, 2, where + ", first_element");
    event->details.thirdElement = Int32Column(m_events, 3, where + ", third_element");
    event->state = State(Int32Column(m_events, 4, where + ", state"), where);
    if (m_events.ColumnType(5) != SQLITE_TEXT) throw FormatError(where + ", comment: not a text");
    event->comment = Text(m_events.ColumnText(5));
    event->trailing = Int32Column(m_events, 6, where + ", trailing");
    return {m_order == Order::kTime ? event->timeOffset.GetMicroseconds() : 0, seq};
  }

  void ReadItems(const Key& key, ZRSEvent::Event* event) {
    std::vector<std::int32_t>& items = event->details.itemElements;
    for (; m_itemRow && Owner(m_items, "event_items", key) == key; m_itemRow = m_items.Step()) {
      const std::string where = Place("event_items", key.second);
      if (IntegerColumn(m_items, 1, where + ", position") !=
          static_cast<std::int64_t>(items.size())) {
        throw FormatError(where + ": position does not follow on");
      }
      items.push_back(Int32Column(m_items, 2, where + ", element"));
    }
  }

  void ReadValues(const Key& key, ZRSEvent::Event* event) {
    for (; m_valueRow && Owner(m_values, "event_values", key) == key;
         m_valueRow = m_values.Step()) {
      const std::string where = Place("event_values", key.second);
      const std::int32_t element = Int32Column(m_values, 1, where + ", element");
      if (!event->details.itemValues.emplace(element, Value(m_values, 2, where)).second) {
        throw FormatError(where + ": element " + std::to_string(element) + " twice");
      }
    }
  }

  // The place of an item or value row's record, when it is the record at key or a later one;
  // the rows come in the walk's order, so one before key belongs to no record.
  static Key Owner(const SqliteStatement& row, const char* table, const Key& key) {
    const std::int64_t owner = IntegerColumn(row, 0, std::string(table) + ".event_seq");
    if (row.ColumnType(3) != SQLITE_INTEGER) throw FormatError(Orphan(row, table));
    const Key place{row.ColumnInt64(3), owner};
    if (place < key) throw FormatError(Orphan(row, table));
    return place;
  }

  static std::string Orphan(const SqliteStatement& row, const char* table) {
    return std::string(table) + ".event_seq " +
           std::to_string(IntegerColumn(row, 0, std::string(table) + ".event_seq")) +
           " names no event";
  }

  Order m_order;
  SqliteStatement m_events;
  SqliteStatement m_items;
  SqliteStatement m_values;
  bool m_itemRow = false;
  bool m_valueRow = false;
  std::int64_t m_next;
};

// A file from elsewhere may carry views, triggers or functions in its schema; the reader runs
// none of them and refuses what is not a plain table of the expected columns.
class KCZRSZrsReader::Loader {
 public:
  // live: the journal of a recording under way, its committed log included; else the file
  // as it lies, without its log.
  Loader(const fs::path& file, bool live)
      : m_db(live ? ReadOnlyUri(file) : ImmutableUri(file),
             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI) {
    sqlite3_db_config(m_db.Get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m_db.Get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(m_db.Get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(m_db.Get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  }

  void Check() {
    CheckVersion();
    for (const zrsfile::TableLayout& table : zrsfile::kTables) CheckTable(table);
    ReadRecording();
    // Files from before the table have no entry of that name; anything else named so is
    // checked as the table and refused when it is not.
    if (HasEntry(zrsfile::kElementsTable)) {
      CheckTable(zrsfile::kElementsLayout);
      names = ReadElementNames(m_db);
    }
  }

  // The tables of a journal and its own row, which holds the start (0 before it) and the time
  // of the last write.
  void CheckJournal() {
    SqliteStatement query(m_db, "PRAGMA user_version");
    const std::int64_t version = query.Step() ? query.ColumnInt64(0) : -1;
    if (version != zrsfile::kJournalVersion || !IsTable(zrsfile::kJournalTable)) {
      throw FormatError("no journal of a recording under way");
    }
    for (const zrsfile::TableLayout& table : zrsfile::kTables) CheckTable(table);
    SqliteStatement row(m_db, "SELECT start_time_us, last_write_us FROM journal");
    if (!row.Step()) throw FormatError("table journal has no row");
    const std::int64_t start = IntegerColumn(row, 0, "journal.start_time_us");
    const std::int64_t last = IntegerColumn(row, 1, "journal.last_write_us");
    startTime = KCGenTime::FromMicroseconds(start);
    duration = KCGenTimeDiff(start > 0 && last > start ? last - start : 0);
    if (HasEntry(zrsfile::kElementsTable)) {
      CheckTable(zrsfile::kElementsLayout);
      names = ReadElementNames(m_db);
    }
  }

  void ReadEvents(std::int64_t from, const std::function<bool(const ZRSEvent::Event&)>& visit) {
    Cursor cursor(m_db, Cursor::Order::kRecords, from);
    ZRSEvent::Event event;
    while (cursor.Next(&event) && visit(event)) {
    }
  }

  std::unique_ptr<Cursor> ByTime() const {
    return std::make_unique<Cursor>(m_db, Cursor::Order::kTime);
  }

  KCGenTime startTime;
  KCGenTimeDiff duration;
  std::optional<ZRSEvent::ElementNames> names;

 private:
  void CheckVersion() {
    SqliteStatement query(m_db, "PRAGMA user_version");
    const std::int64_t version = query.Step() ? query.ColumnInt64(0) : 0;
    if (version == zrsfile::kJournalVersion && IsTable(zrsfile::kJournalTable)) throw NeverSaved();
    if (version != zrsfile::kFormatVersion) {
      throw FormatError("user_version is " + std::to_string(version) + ", not " +
                        std::to_string(zrsfile::kFormatVersion));
    }
  }

  bool HasEntry(const char* name) {
    SqliteStatement entry(m_db, "SELECT 1 FROM sqlite_master WHERE name = ?1");
    entry.BindText(1, name);
    return entry.Step();
  }

  bool IsTable(const char* name) {
    SqliteStatement kind(m_db, "SELECT type FROM sqlite_master WHERE name = ?1");
    kind.BindText(1, name);
    return kind.Step() && kind.ColumnText(0) == "table";
  }

  void CheckTable(const zrsfile::TableLayout& table) {
    if (!IsTable(table.name)) throw FormatError(std::string("no table ") + table.name);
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

  SqliteDatabase m_db;
};

KCZRSZrsReader::KCZRSZrsReader(const std::u16string& path) : m_path(path) {}

KCZRSZrsReader::~KCZRSZrsReader() = default;

bool KCZRSZrsReader::Open() noexcept {
  Reset();
  const fs::path file(m_path);
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (error) return Fail(u"cannot open: " + Text(error.message()));
  // Opening a FIFO blocks until a writer comes, and a device may never end.
  if (!fs::is_regular_file(status)) return Fail(u"not a regular file");
  try {
    if (HasPendingLog(file)) throw NeverSaved();
    auto loader = std::make_unique<Loader>(file, false);
    loader->Check();
    m_startTime = loader->startTime;
    m_duration = loader->duration;
    m_elementNames = std::move(loader->names);
    m_loader = std::move(loader);
    return true;
  } catch (const NeverSaved&) {
    m_neverSaved = true;
    return Fail(
        u"never saved: the recording that wrote it did not finish; lumplg recover finishes it");
  } catch (const std::exception& failure) {
    return Fail(u"not an event-data file: " + Text(failure.what()));
  }
}

bool KCZRSZrsReader::OpenJournal() noexcept {
  Reset();
  const fs::path file(m_path);
  std::error_code error;
  if (!fs::is_regular_file(fs::status(file, error))) return Fail(u"not a regular file");
  try {
    auto loader = std::make_unique<Loader>(file, true);
    loader->CheckJournal();
    m_startTime = loader->startTime;
    m_duration = loader->duration;
    m_elementNames = std::move(loader->names);
    m_loader = std::move(loader);
    return true;
  } catch (const std::exception& failure) {
    return Fail(u"not an event journal: " + Text(failure.what()));
  }
}

bool KCZRSZrsReader::ReadEvents(const std::function<bool(const ZRSEvent::Event&)>& visit) noexcept {
  return ReadEventsFrom(0, visit);
}

bool KCZRSZrsReader::ReadEventsFrom(
    std::int64_t seq, const std::function<bool(const ZRSEvent::Event&)>& visit) noexcept {
  if (m_loader == nullptr) {
    m_error = u"not open";
    return false;
  }
  try {
    m_error.clear();
    m_loader->ReadEvents(seq, visit);
    return true;
  } catch (const std::exception& failure) {
    m_error = u"not an event-data file: " + Text(failure.what());
    return false;
  }
}

KCZRSZrsReader::EventsByTime::~EventsByTime() = default;

bool KCZRSZrsReader::EventsByTime::Next(ZRSEvent::Event* event) noexcept {
  if (m_cursor == nullptr) return false;
  try {
    if (m_cursor->Next(event)) return true;
  } catch (const std::exception& failure) {
    m_error = u"not an event-data file: " + Text(failure.what());
  }
  m_cursor.reset();
  return false;
}

std::unique_ptr<KCZRSZrsReader::EventsByTime> KCZRSZrsReader::ReadEventsByTime() noexcept {
  if (m_loader == nullptr) {
    m_error = u"not open";
    return nullptr;
  }
  try {
    m_error.clear();
    std::unique_ptr<EventsByTime> events(new EventsByTime);
    events->m_cursor = m_loader->ByTime();
    return events;
  } catch (const std::exception& failure) {
    m_error = u"not an event-data file: " + Text(failure.what());
    return nullptr;
  }
}

bool KCZRSZrsReader::Read() noexcept {
  if (!Open()) return false;
  std::vector<ZRSEvent::Event> events;
  const bool read = ReadEvents([&events](const ZRSEvent::Event& event) {
    events.push_back(event);
    return true;
  });
  if (!read) return Fail(m_error);
  m_events = std::move(events);
  return true;
}

void KCZRSZrsReader::Reset() {
  m_loader.reset();
  m_neverSaved = false;
  m_startTime = KCGenTime();
  m_duration = KCGenTimeDiff();
  m_elementNames.reset();
  m_events.clear();
  m_error.clear();
}

bool KCZRSZrsReader::Fail(std::u16string reason) {
  const bool neverSaved = m_neverSaved;
  Reset();
  m_neverSaved = neverSaved;
  m_error = std::move(reason);
  return false;
}

const ZRSEvent::ElementNames& KCZRSZrsReader::GetElementNames() const {
  static const ZRSEvent::ElementNames kNone;
  return m_elementNames ? *m_elementNames : kNone;
}
