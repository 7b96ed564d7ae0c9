// The host's own event source of a recording, "Markers": markers sent from outside while it
// runs, each resolved against the coding scheme as a plug-in's events are and committed to an
// event-data journal of its own before Add returns, so that recover finds them after a crash.
//
// Guards: (lock) under m_mutex; (session) the session's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/general/time.h"
#include "host/zrsfile/zrs_journal.h"
#include "session/coding_scheme.h"
#include "session/marker.h"
#include "session/session_plugins.h"

namespace lumplg {

class MarkerSource {
 public:
  static constexpr char16_t kName[] = u"Markers";

  // scheme outlives the object.
  explicit MarkerSource(CodingScheme& scheme);
  MarkerSource(const MarkerSource&) = delete;
  MarkerSource& operator=(const MarkerSource&) = delete;

  // [session] Makes the journal in folder; one that cannot be made is the write error, and
  // markers are refused.
  void MakeJournal(const std::filesystem::path& folder);
  // [session] Markers are taken from now on, timed from start.
  void Open(const KCGenTime& start);
  // [session] No marker is taken from now on; one being written is in when it returns.
  void Close(const KCGenTime& stop);
  // [session] While no marker comes, the journal's time of the last write moves on, so that a
  // recovered recording gets about its length.
  void KeepCurrent();
  // [session, once closed] Turns the journal into the finished file; false with WriteError.
  bool Complete();

  // [any thread] The marker's time in microseconds since the start, once it is committed;
  // none while no recording runs (before Open, after Close). Throws RecordingError when the
  // marker is not valid or cannot be written.
  std::optional<std::int64_t> Add(const Marker& marker);

  std::int64_t Count() const { return m_count.load(); }
  std::string WriteError() const;
  // [session] The journal while it is one, then the finished file.
  std::filesystem::path Path() const { return m_record.journal; }
  PluginRecord& Record() { return m_record; }
  const PluginRecord& Record() const { return m_record; }

 private:
  std::int64_t TimeOf(const Marker& marker) const;
  // [lock] Keeps the first failure.
  void Fail(const std::u16string& error);

  CodingScheme& m_scheme;
  PluginRecord m_record;  // (session)
  std::atomic<std::int64_t> m_count{0};
  mutable std::mutex m_mutex;
  std::unique_ptr<KCZRSZrsJournal> m_journal;         // (lock) until Complete
  std::optional<KCGenTime> m_start;                   // (lock)
  KCGenTime m_stop{KCGenTime::eInitZero};             // (lock)
  bool m_open = false;                                // (lock) markers are taken
  std::string m_writeError;                           // (lock) the first failure
  std::chrono::steady_clock::time_point m_lastWrite;  // (lock)
};

}  // namespace lumplg
