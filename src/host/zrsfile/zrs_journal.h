// KCZRSZrsJournal: the event-data file of a recording while it is being recorded. Each Append
// is one short transaction in WAL mode, so what was appended survives a crash or a kill of the
// process; Complete turns the journal in place into the finished file that KCZRSZrsFile
// writes, and Recover makes a finished file from whatever a crash left.
//
// On disk a journal is the finished file's tables with user_version 0 and the table journal
// (one row: start_time_us, last_write_us), in WAL mode with synchronous=FULL: a killed process
// loses nothing that was appended, a power cut at most the append under way.
//
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/general/time.h"
#include "host/zrsfile/element_names.h"
#include "host/zrsfile/event.h"
#include "host/zrsfile/export.h"

class ZRSFILEU_EXPORT KCZRSZrsJournal {
 public:
  // Nothing is touched on disk before Open.
  explicit KCZRSZrsJournal(const std::u16string& path);
  // Closes; what was committed stays on disk as a journal.
  ~KCZRSZrsJournal();
  KCZRSZrsJournal(const KCZRSZrsJournal&) = delete;
  KCZRSZrsJournal& operator=(const KCZRSZrsJournal&) = delete;

  // Makes the journal at path. An empty file there (the name that
  // KCGenFileUtils::MakeFileName reserves) is taken over; a file with content is refused and
  // left alone. A failure leaves the path as it was found.
  bool Open() noexcept;
  // Stored at once.
  bool SetStartTime(const KCGenTime& start) noexcept;
  // All events in one transaction, or none of them; their seq continues from the events
  // committed before. names, of the elements these events name, go in the same transaction,
  // each element that has no row yet; one that has keeps its row. Also records the time of the
  // write, which Recover takes for the end of the recording: an empty list only records that
  // the recording is alive.
  bool Append(const std::vector<ZRSEvent::Event>& events,
              const ZRSEvent::ElementNames& names = {}) noexcept;
  // Turns the journal into the finished file in one transaction (one recording row, no
  // journal table, user_version 1), returns it to rollback-journal mode, syncs the file and
  // its folder, and closes. A failure also closes; the file is then a journal, or a finished
  // file still in WAL mode, and Recover makes the finished file from either.
  bool Complete(const KCGenTime& start, const KCGenTimeDiff& duration) noexcept;

  bool IsOpen() const;
  // Events committed since Open.
  std::uint64_t GetEventCount() const;
  // "<path>: <system or SQLite reason>" of the last failure, e.g. "database or disk is full".
  const std::u16string& GetError() const;

  // Builds a finished event-data file at target from what a crash left at journal: an
  // unfinished journal (its WAL replayed), or a finished file, also one whose switch back to
  // rollback mode never happened. The journal is only read (it stays as it is, WAL included),
  // so another connection, e.g. of a thread that hangs in a plug-in, may still hold it open.
  // The duration is last_write_us - start_time_us of the journal, never negative, and 0 when
  // the recording never started; a stop that the caller knows (of a recording whose writer was
  // left behind in a plug-in) ends it there when it is earlier. Writes a side file beside target,
  // syncs it, renames it over target and syncs the folder. False with *error "<path>: <reason>" and
  // nothing new at target when the journal is neither, is damaged or cannot be read, or target
  // cannot be written. A journal or file from before the elements table is recovered without it.
  // *events: the records in the file made.
  static bool Recover(const std::u16string& journal, const std::u16string& target,
                      std::uint64_t* events, std::u16string* error,
                      const std::optional<KCGenTime>& stop = std::nullopt) noexcept;
  // Removes what a Recover (or a KCZRSZrsFile write) that was killed left in folder: its side
  // files, which never take a target's name. Only for a caller that keeps every other writer
  // out of the folder, e.g. with a lock; what cannot be removed stays.
  static void RemoveSideFiles(const std::u16string& folder) noexcept;

 private:
  struct Connection;

  void MakeJournal();
  void RollBack() noexcept;
  bool Fail(const std::exception& error) noexcept;

  std::u16string m_path;
  std::unique_ptr<Connection> m_connection;  // while open
  std::uint64_t m_eventCount = 0;
  std::u16string m_error;
};
