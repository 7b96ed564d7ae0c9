// What the whole-file writer and the journal both write into an event-data file: its tables,
// its user_version, its recording row, each record as one events row with its event_items
// and event_values rows, and the names of the elements that the records name.
#pragma once

#include <cstdint>

#include "host/general/time.h"
#include "host/zrsfile/element_names.h"
#include "host/zrsfile/event.h"
#include "host/zrsfile/sqlite_handle.h"

namespace zrsfile {

// The tables of a finished file; inside the writer's transaction.
void CreateTables(SqliteDatabase& db);

// kFormatVersion for a finished file, kJournalVersion for a journal.
void SetUserVersion(SqliteDatabase& db, std::int64_t version);

void InsertRecording(const SqliteDatabase& db, const KCGenTime& startTime,
                     const KCGenTimeDiff& duration);

// Its statements are prepared once, so that many small passes cost no more than one large one.
class EventInserter {
 public:
  // The tables must exist.
  explicit EventInserter(const SqliteDatabase& db);

  void Insert(std::int64_t seq, const ZRSEvent::Event& event);
  // An element that has its row already keeps it: a known id keeps its name.
  void InsertNames(const ZRSEvent::ElementNames& names);

 private:
  void InsertItems(std::int64_t seq, const ZRSEvent::Event::Details& details);
  void InsertValues(std::int64_t seq, const ZRSEvent::Event::Details& details);

  SqliteStatement m_event;
  SqliteStatement m_item;
  SqliteStatement m_value;
  SqliteStatement m_name;
};

}  // namespace zrsfile
