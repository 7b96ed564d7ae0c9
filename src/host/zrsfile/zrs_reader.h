// KCZRSZrsReader: loads an event-data file back into its start time, duration and records.
// A file that is not a complete event-data file of this version (another user_version, a
// missing table or column, a value of the wrong kind, arbitrary bytes) is refused with a
// reason; nothing in a file can make the reader crash or run without end.
#pragma once

#include <string>
#include <vector>

#include "host/general/time.h"
#include "host/zrsfile/event.h"
#include "host/zrsfile/export.h"

class ZRSFILEU_EXPORT KCZRSZrsReader {
 public:
  explicit KCZRSZrsReader(const std::u16string& path);
  ~KCZRSZrsReader();
  KCZRSZrsReader(const KCZRSZrsReader&) = delete;
  KCZRSZrsReader& operator=(const KCZRSZrsReader&) = delete;

  // Reads the whole file; the file is never changed. False with GetError when it cannot be
  // read as an event-data file; the results are then empty.
  bool Read() noexcept;

  const KCGenTime& GetStartTime() const { return m_startTime; }
  const KCGenTimeDiff& GetDuration() const { return m_duration; }
  const std::vector<ZRSEvent::Event>& GetEvents() const { return m_events; }
  // Why the last Read failed; empty after a successful one.
  const std::u16string& GetError() const { return m_error; }

 private:
  void Load();

  std::u16string m_path;
  KCGenTime m_startTime;
  KCGenTimeDiff m_duration;
  std::vector<ZRSEvent::Event> m_events;
  std::u16string m_error;
};
