/*
 * Writes a recording and its events into the tables of an SQLite database. The tables have to
 * exist before any row goes in. An event is spread over several tables: one main row, then a row
 * for each item and each value, all tied together by the sequence number that the caller supplies.
 * Element names are stored separately, by kind and id.
 */
#include "host/zrsfile/event_inserter.h"

#include <cmath>
#include <string>

#include "host/general/string_util.h"
#include "host/zrsfile/zrs_format.h"

namespace zrsfile {

void CreateTables(SqliteDatabase& db) {
  db.Execute(kSchemaSql);
  db.Execute(kElementsTableSql);
}

void SetUserVersion(SqliteDatabase& db, std::int64_t version) {
  // A pragma takes no parameter; the value is one of the format's own constants.
  const std::string sql = "PRAGMA user_version = " + std::to_string(version);
  db.Execute(sql.c_str());
}

void InsertRecording(const SqliteDatabase& db, const KCGenTime& startTime,
                     const KCGenTimeDiff& duration) {
  // No columns are named, here or in the statements of EventInserter, so the parameters must
  // follow the tables' column order and number; a schema change has to be matched in both places.
  SqliteStatement insert(db, "INSERT INTO recording VALUES (?1, ?2)");
  insert.BindInt64(1, startTime.GetMicroseconds());
  insert.BindInt64(2, duration.GetMicroseconds());
  insert.Insert();
}

// The four statements are kept as members and bound anew for each row, which saves parsing the SQL
// every time. OR IGNORE skips a name row that would break a uniqueness constraint, so the row
// stored first stays.
EventInserter::EventInserter(const SqliteDatabase& db)
    : m_event(db, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
      m_item(db, "INSERT INTO event_items VALUES (?1, ?2, ?3)"),
      m_value(db, "INSERT INTO event_values VALUES (?1, ?2, ?3)"),
      m_name(db, "INSERT OR IGNORE INTO elements VALUES (?1, ?2, ?3, ?4)") {}

void EventInserter::Insert(std::int64_t seq, const ZRSEvent::Event& event) {
  const std::string comment = kstringutil::ToUtf8(event.comment);
  m_event.BindInt64(1, seq);
  m_event.BindInt64(2, event.timeOffset.GetMicroseconds());
  // An absent first or third element is stored as its -1, not as NULL.
  m_event.BindInt64(3, event.firstElement);
  m_event.BindInt64(4, event.details.thirdElement);
  m_event.BindInt64(5, event.state);
  m_event.BindText(6, comment);
  m_event.BindInt64(7, event.trailing);
  m_event.Insert();
  InsertItems(seq, event.details);
  InsertValues(seq, event.details);
}

void EventInserter::InsertItems(std::int64_t seq, const ZRSEvent::Event::Details& details) {
  // The position keeps the order and tells repeated ids apart: items 7, 3, 7 become (0, 7), (1,
  // 3), (2, 7).
  std::int64_t position = 0;
  for (const std::int32_t element : details.itemElements) {
    m_item.BindInt64(1, seq);
    m_item.BindInt64(2, position++);
    m_item.BindInt64(3, element);
    m_item.Insert();
  }
}

void EventInserter::InsertValues(std::int64_t seq, const ZRSEvent::Event::Details& details) {
  for (const auto& [element, value] : details.itemValues) {
    m_value.BindInt64(1, seq);
    m_value.BindInt64(2, element);
    // SQLite would store a NaN as NULL anyway; saying so keeps the file's meaning explicit.
    if (std::isnan(value)) {
      // The row is still written, so an element whose value is NaN differs from one that has no
      // value at all.
      m_value.BindNull(3);
    } else {
      m_value.BindDouble(3, value);
    }
    m_value.Insert();
  }
}

void EventInserter::InsertNames(const ZRSEvent::ElementNames& names) {
  const auto insert = [this](const char* kind, std::int32_t element, const std::u16string& name,
                             const std::optional<std::u16string>& text) {
    const std::string nameUtf8 = kstringutil::ToUtf8(name);
    // Declared outside the branch below so that the bytes outlive the binding until Insert has
    // run.
    const std::string textUtf8 = text ? kstringutil::ToUtf8(*text) : std::string();
    m_name.BindText(1, kind);
    m_name.BindInt64(2, element);
    m_name.BindText(3, nameUtf8);
    if (text) {
      m_name.BindText(4, textUtf8);
    } else {
      // SQLite keeps bindings from one run to the next, so without this the row would inherit the
      // previous item's text.
      m_name.BindNull(4);
    }
    m_name.Insert();
  };
  // The kind keeps equal ids from the three maps apart. The empty braces mean no text, which is
  // stored as NULL; an item text that is present but empty goes through BindText instead.
  for (const auto& [element, name] : names.firstNames) insert(kKindFirst, element, name, {});
  for (const auto& [element, name] : names.thirdNames) insert(kKindThird, element, name, {});
  for (const auto& [element, item] : names.items) insert(kKindItem, element, item.name, item.text);
}

}  // namespace zrsfile
