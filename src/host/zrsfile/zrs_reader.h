// KCZRSZrsReader: reads an event-data file back: its start time and duration, and its records
// one after the other, so that memory does not grow with the file. A file that is not a
// complete event-data file of this version (another user_version, a missing table or column, a
// value of the wrong kind, arbitrary bytes) is refused with a reason, and the journal of a
// recording that never finished is told apart from it; nothing in a file can make the reader
// crash, block or run without end. The table elements (the names of the elements that the
// events name) is checked like the others when the file has it; files from before it came
// read as before, without names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/general/time.h"
#include "host/zrsfile/element_names.h"
#include "host/zrsfile/event.h"
#include "host/zrsfile/export.h"

class ZRSFILEU_EXPORT KCZRSZrsReader {
  class Cursor;

 public:
  explicit KCZRSZrsReader(const std::u16string& path);
  ~KCZRSZrsReader();
  KCZRSZrsReader(const KCZRSZrsReader&) = delete;
  KCZRSZrsReader& operator=(const KCZRSZrsReader&) = delete;

  // Checks the file and reads its start time and duration; ReadEvents then gives the records.
  // The file is never changed and nothing is made beside it. False with GetError when it is
  // not a regular file or cannot be read as a finished event-data file; IsNeverSaved then
  // tells a journal whose recording never finished from a damaged or foreign file.
  bool Open() noexcept;
  // Hands every record, in order, to visit, which returns false to stop early. False with
  // GetError at the first record that cannot be read; those handed over before stay handed
  // over. After a successful Open; visit must not throw.
  bool ReadEvents(const std::function<bool(const ZRSEvent::Event&)>& visit) noexcept;
  // The same from the record numbered seq on (records are numbered 0, 1, 2 ...).
  bool ReadEventsFrom(std::int64_t seq,
                      const std::function<bool(const ZRSEvent::Event&)>& visit) noexcept;

  // Opens the journal of a recording still under way, read only, as of what its writer has
  // committed (its log included): start time (0 before the start), duration up to the last
  // write and the names so far; ReadEventsFrom then gives the records. Nothing is written, but
  // while the reader is open the writer cannot finish the file: a live view opens it for one
  // pass and closes it (destroys the reader) at once. False with GetError when it is no journal.
  bool OpenJournal() noexcept;

  // The records one at a time in the order of their times, those of one time in record order,
  // checked as ReadEvents checks them, so that a reader of many files can merge them by time
  // without holding any. Several may be open at once; the reader must stay open meanwhile.
  class ZRSFILEU_EXPORT EventsByTime {
   public:
    ~EventsByTime();
    EventsByTime(const EventsByTime&) = delete;
    EventsByTime& operator=(const EventsByTime&) = delete;

    // False after the last record, and with GetError at the first that cannot be read.
    bool Next(ZRSEvent::Event* event) noexcept;
    const std::u16string& GetError() const { return m_error; }

   private:
    friend class KCZRSZrsReader;
    EventsByTime() = default;

    std::unique_ptr<Cursor> m_cursor;  // none once done
    std::u16string m_error;
  };
  // After a successful Open; null with GetError when the file cannot be walked.
  std::unique_ptr<EventsByTime> ReadEventsByTime() noexcept;
  // Open, and every record into GetEvents: all or nothing, the results empty after a failure.
  bool Read() noexcept;

  // The last Open found the journal of a recording that never finished: `lumplg recover`
  // makes it a finished file.
  bool IsNeverSaved() const { return m_neverSaved; }
  const KCGenTime& GetStartTime() const { return m_startTime; }
  const KCGenTimeDiff& GetDuration() const { return m_duration; }
  // After Open: whether the file carries the names of its elements, and those names.
  bool HasElementNames() const { return m_elementNames.has_value(); }
  const ZRSEvent::ElementNames& GetElementNames() const;
  // After Read.
  const std::vector<ZRSEvent::Event>& GetEvents() const { return m_events; }
  // Why the last Open, ReadEvents or Read failed; empty after a successful one.
  const std::u16string& GetError() const { return m_error; }

 private:
  class Loader;

  void Reset();
  // Empties the results; the reason is taken by value, as it may be the reader's own error.
  bool Fail(std::u16string reason);

  std::u16string m_path;
  std::unique_ptr<Loader> m_loader;  // while open
  bool m_neverSaved = false;
  KCGenTime m_startTime;
  KCGenTimeDiff m_duration;
  std::optional<ZRSEvent::ElementNames> m_elementNames;  // none: the file has no elements table
  std::vector<ZRSEvent::Event> m_events;
  std::u16string m_error;
};
