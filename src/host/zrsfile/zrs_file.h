// KCZRSZrsFile: writes the events of one recording as an event-data file, a SQLite database
// (user_version 1) with the tables recording, events, event_items, event_values and elements.
//
// The file is written whole into a side file in the same folder, synced and then renamed into
// place (the folder synced too), so a reader finds either no file, the file that was there
// before, or the complete new one, also after a power cut.
#pragma once

#include <string>
#include <vector>

#include "host/general/time.h"
#include "host/zrsfile/element_names.h"
#include "host/zrsfile/event.h"
#include "host/zrsfile/export.h"

class ZRSFILEU_EXPORT KCZRSZrsFile {
 public:
  // Nothing is touched on disk before Write.
  explicit KCZRSZrsFile(const std::u16string& path);
  virtual ~KCZRSZrsFile();
  KCZRSZrsFile(const KCZRSZrsFile&) = delete;
  KCZRSZrsFile& operator=(const KCZRSZrsFile&) = delete;

  void SetStartTime(const KCGenTime& startTime);
  void SetDuration(const KCGenTimeDiff& duration);

  // Writes the file with all events, in their order; true when the complete file stands at the
  // path. A failure leaves no file of its own behind: the side file goes, and so does an empty
  // file at the path (the name reserved for this file); a file with content there stays as it
  // was. (Only a failed sync of the folder, after the rename, leaves the new file in place.)
  // names: of the elements that the events name.
  bool Write(const std::vector<ZRSEvent::Event>& events,
             const ZRSEvent::ElementNames& names = {}) noexcept;
  // "<path>: <system or SQLite reason>" of the last failed Write; empty after a successful one.
  const std::u16string& GetError() const { return m_error; }

 private:
  void Fail(const std::u16string& sidePath, std::u16string error) noexcept;

  std::u16string m_path;
  KCGenTime m_startTime;
  KCGenTimeDiff m_duration;
  std::u16string m_error;
};
