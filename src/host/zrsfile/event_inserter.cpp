#include "host/zrsfile/event_inserter.h"

#include <cmath>
#include <string>

#include "host/general/string_util.h"

namespace zrsfile {

void SetUserVersion(SqliteDatabase& db, std::int64_t version) {
  // A pragma takes no parameter; the value is one of the format's own constants.
  const std::string sql = "PRAGMA user_version = " + std::to_string(version);
  db.Execute(sql.c_str());
}

void InsertRecording(const SqliteDatabase& db, const KCGenTime& startTime,
                     const KCGenTimeDiff& duration) {
  SqliteStatement insert(db, "INSERT INTO recording VALUES (?1, ?2)");
  insert.BindInt64(1, startTime.GetMicroseconds());
  insert.BindInt64(2, duration.GetMicroseconds());
  insert.Insert();
}

EventInserter::EventInserter(const SqliteDatabase& db)
    : m_event(db, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
      m_item(db, "INSERT INTO event_items VALUES (?1, ?2, ?3)"),
      m_value(db, "INSERT INTO event_values VALUES (?1, ?2, ?3)") {}

void EventInserter::Insert(std::int64_t seq, const ZRSEvent::Event& event) {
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

void EventInserter::InsertItems(std::int64_t seq, const ZRSEvent::Event::Details& details) {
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
      m_value.BindNull(3);
    } else {
      m_value.BindDouble(3, value);
    }
    m_value.Insert();
  }
}

}  // namespace zrsfile
