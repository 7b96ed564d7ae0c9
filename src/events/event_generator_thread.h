// KACPlgExternalEventGeneratorThread: drives one external event generator through a
// recording. From PreStart to PostStop a worker wakes every 300 ms and polls the plug-in for
// events, mapping a batch whose names it knows into event-data records in the same tick. When a
// batch names coding-scheme elements that the thread does not know, it posts
// kElementRequestMessage to the owner window and waits for the host's UpdateCssElements; the
// tick after the answer maps the batch. Stop has the worker poll once more at once.
//
// The temporary event-data file is named in PreStart and is a journal (KCZRSZrsJournal) from
// then on: each mapping pass appends its records, with the names of the elements they name as
// the maps had them, in one transaction and drops them from memory, so a crash loses at most
// the poll under way (and a batch that waits for the host), nothing of what the plug-in held
// at its stop once Stop has returned, and memory does not grow with the length of the
// recording. PostStop completes
// the journal into the finished file, whose path GetPathZrs gives. A journal that holds events
// is never deleted: when PostStop fails, it stays at GetPathZrs for KCZRSZrsJournal::Recover.
//
// Guards: (RO) set in the constructor; (lock) under m_pLock, held only for the access itself;
// (journal) under m_journalMutex, held across the journal's file work and never together with
// m_pLock; (stop poll) under m_stopPollMutex, never together with another lock; (host) host
// thread only; (worker) filled by the worker while it runs, used by the host before PreStart
// and after PostStop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/wrappers.h"
#include "events/file_element_names.h"
#include "host/general/critical_section.h"
#include "host/general/guid.h"
#include "host/general/thread.h"
#include "host/general/time.h"
#include "host/zrsfile/event.h"
#include "host/zrsfile/event_state.h"
#include "lumplugin_export.h"
#include "platform/messages.h"

class KCZRSZrsJournal;
namespace eventmapping {
class SchemeIndex;
}  // namespace eventmapping

class LUMPLUGIN_EXPORT KACPlgExternalEventGeneratorThread : public KCGenThread {
 public:
  // Element id to name, walked in ascending id.
  using ElementMap = std::map<std::int32_t, std::u16string>;

  // The element request, posted to the owner window: wParam the worker's thread id
  // (GetThreadId), lParam 0. The host answers with GetBufferedEvents and UpdateCssElements.
  static constexpr UINT kElementRequestMessage = WM_USER + 221;

  // Starts no thread, tells the plug-in nothing and touches no file.
  KACPlgExternalEventGeneratorThread(std::shared_ptr<KACPlgComWrapperEeg> plugin,
                                     const KCGenGUID& clsid, const std::u16string& pluginName,
                                     const std::filesystem::path& tempFolder, HWND ownerWindow);
  // Ends a worker that PostStop did not end, without telling the plug-in; the journal stays on
  // disk with what it holds.
  ~KACPlgExternalEventGeneratorThread() override;
  KACPlgExternalEventGeneratorThread(const KACPlgExternalEventGeneratorThread&) = delete;
  KACPlgExternalEventGeneratorThread& operator=(const KACPlgExternalEventGeneratorThread&) = delete;

  // [host thread] The lifecycle, in this order; each step tells the plug-in and reports in its
  // result whether the plug-in took it.
  // Makes the plug-in's data folder below pluginPath and loads its settings from it; empties
  // the records and the write error of an earlier recording.
  bool New(const std::u16string& pluginPath);
  // Names the temporary event-data file, opens it as a journal and starts the worker, which
  // polls from now on. A journal that cannot be opened shows in GetWriteError only; the
  // records then stay in memory until PostStop writes the file whole.
  bool PreStart();
  // Also stores the time in the journal.
  bool Start(const KCGenTime& time);
  bool PostStart();
  bool PreStop();
  // Returns once the worker has polled after the plug-in's stop and journaled what came (at
  // most a second); the worker goes on polling until PostStop.
  bool Stop(const KCGenTime& time);
  // Ends the worker, maps a batch that was ready for it, appends what is left and completes
  // the journal into the finished file; false when the file could not be completed with every
  // record. Without a journal the records are written whole, into the file that PreStart named
  // or, without PreStart, into one named now. A second PostStop names a new file and writes
  // into it the records that no file took yet.
  bool PostStop();
  bool PreClose();
  bool Close();

  // [host thread, any time] False without calling the plug-in when the wrapper is not valid.
  bool ShowPluginWindow(bool show);

  // [host thread, on the element request] Appends the batch that waits for elements; the
  // number of events in *events afterwards.
  std::uint64_t GetBufferedEvents(std::vector<Plg::KACPluginEvent>* events) const;
  // [host thread, on the element request] Adds the entries whose ids the maps lack (a known
  // id keeps its name); the batch is mapped at the next tick. Always true.
  bool UpdateCssElements(const ElementMap& firstNameElements, const ElementMap& thirdNameElements,
                         const ElementMap& itemElements, const ElementMap& itemTexts);

  // [host thread, any time]
  std::uint32_t GetThreadId() const;
  bool IsRunning() const;
  // The plug-in said with its last poll that it has delivered everything, and no batch waits.
  bool IsTransferComplete() const;
  std::u16string GetPluginName() const;
  KCGenGUID GetpluginClsid() const;
  // Empty until PreStart (or, without PreStart, PostStop) has named the file.
  std::filesystem::path GetPathZrs() const;
  // The plug-in's replies that were refused whole (KACPlgComWrapperBase::GetRefusedReplies).
  std::uint64_t GetRefusedReplies() const;
  // [any thread] Ends the recording at its length: the events that the plug-in times later go
  // in no record. Calls no plug-in, so that a host ends the file at its stop also while the
  // plug-in has not returned from a call.
  void EndAt(const KCGenTimeDiff& length);
  // Records mapped since New, for a host's progress display.
  std::uint64_t GetEventCount() const { return m_nEventCount.load(std::memory_order_relaxed); }
  // Empty while every write of the file succeeded; else the first failure since New,
  // "<path>: <reason>". A failure that a later write made good is still reported: its records
  // were not safe on disk for a while.
  std::u16string GetWriteError() const;

 protected:
  enum EMappingState : std::int32_t {
    eMappingIdle = -1,             // before PreStart: ticks do nothing
    eMappingPolling = 0,           // each tick polls the plug-in
    eMappingAwaitingElements = 1,  // the element request is out: ticks do nothing
    eMappingReadyToInsert = 2,     // the next tick maps the buffered events
  };

  // [worker thread] The body: one poll, with the mapping of what it brought, or one mapping
  // pass of an answered batch per tick, and a tick of its own when Stop asks for it.
  std::uint32_t ThreadHandler() override;

  // [worker thread, polling] Polls the plug-in; a batch is buffered and either asked for or
  // mapped at once.
  void RetrieveCssIds();
  // [worker thread] Whether an event of the polled batch names something that the maps lack.
  bool UpdateCssNeeded(const std::vector<Plg::KACPluginEvent>& batch) const;

  // [worker thread, ready to insert] Maps the buffered events into records and appends them to
  // the journal.
  void AddEvents();
  // The mapping of AddEvents on the caller's events and maps, without the lock; must not run
  // while the worker maps. Always true.
  bool InsertEvents(const std::vector<Plg::KACPluginEvent>& events,
                    const ElementMap& firstNameElements, const ElementMap& thirdNameElements,
                    const ElementMap& itemElements, const ElementMap& itemTexts);
  // The mapping of AddEvents on an index of the maps.
  void InsertEvents(const std::vector<Plg::KACPluginEvent>& events,
                    const eventmapping::SchemeIndex& scheme);
  // The mapping of AddEvents on the thread's own maps, whose index is made once per change.
  void InsertEvents(const std::vector<Plg::KACPluginEvent>& events);
  // Appends one record to those waiting for the journal. Always true.
  bool InsertEvent(std::int32_t firstElement, std::int32_t thirdElement,
                   const std::vector<std::int32_t>& itemElements,
                   const std::map<std::int32_t, double>& itemValues,
                   const Plg::KACPluginEvent& event);
  ZRS::EventState ConvertEventState(Plg::EPluginEventType eventType) const;

  // [host thread] The plug-in's data folder below pluginPath, made when it is missing.
  std::u16string CreatePluginDataFolder(const std::u16string& pluginPath);
  // [host thread] Names the temporary event-data file (reserving the name) and keeps the name
  // as GetPathZrs.
  std::filesystem::path CreateTempZrsFilePath();

  // For tests: the worker's tick, 300 ms in the product. Set before PreStart.
  void SetPollInterval(std::uint32_t milliseconds) { m_nPollIntervalMs = milliseconds; }
  EMappingState GetMappingState() const;
  // The records mapped and not yet in the journal (worker guard: not while the worker maps).
  const std::vector<ZRSEvent::Event>& GetEventRecords() const { return m_eventRecords; }
  // The names that go with them, those that the file does not hold yet (worker guard).
  const ZRSEvent::ElementNames& GetPendingNames() const { return m_fileNames.Pending(); }
  // What a file's taking the records does to them and their names (worker guard).
  void DropWrittenRecords();

 private:
  void Tick();
  // [host thread] Has the worker poll now and waits for that tick to end.
  void PollAtTheStop();
  // [worker thread] The tick that Stop asked for has ended.
  void AnnounceStopPoll();
  void SetMappingState(EMappingState state);
  // [lock held] The index of the maps as they are now, made when they changed.
  std::shared_ptr<const eventmapping::SchemeIndex> CurrentScheme() const;
  void OpenJournal();
  void StoreStartTime(const KCGenTime& time);
  void WritePendingRecords();
  void KeepJournalCurrent();
  void RecordWriteError(const std::u16string& error);
  bool WriteTempZrsFile();
  bool CompleteJournal(KCZRSZrsJournal& journal);
  bool WriteWholeFile();

  const KCGenGUID m_clsid;                              // (RO)
  const std::u16string m_pluginName;                    // (RO)
  const std::shared_ptr<KACPlgComWrapperEeg> m_plugin;  // (RO)
  bool m_bTransferComplete = false;                     // (lock)
  const HWND m_hOwnerWindow;                            // (RO)
  const std::unique_ptr<KCGenCriticalSection> m_pLock;  // (RO) the object's only lock
  const std::filesystem::path m_tempFolder;             // (RO)
  std::filesystem::path m_pathZrs;                      // (host)
  bool m_bPathUnwritten = false;                        // (host) PreStart named it, no write yet
  std::vector<ZRSEvent::Event> m_eventRecords;          // (worker) not yet in the journal
  eventmapping::FileElementNames m_fileNames;           // (worker) of what the file's records name
  KCGenTime m_startTime{KCGenTime::eInitZero};          // (host)
  KCGenTime m_stopTime{KCGenTime::eInitZero};           // (host)
  std::int32_t m_nMappingState = eMappingIdle;          // (lock)
  std::vector<Plg::KACPluginEvent> m_bufferedEvents;    // (lock)
  ElementMap m_firstNameElements;                       // (lock)
  ElementMap m_thirdNameElements;                       // (lock)
  ElementMap m_itemElements;                            // (lock)
  ElementMap m_itemTexts;                               // (lock)
  // (lock) of the four maps; null from the moment one of them changes until it is needed
  mutable std::shared_ptr<const eventmapping::SchemeIndex> m_scheme;
  std::atomic<std::uint32_t> m_nPollIntervalMs{300};  // (atomic)
  std::atomic<std::uint64_t> m_nEventCount{0};        // (atomic) records mapped since New
  std::atomic<std::int64_t> m_nEndUs{std::numeric_limits<std::int64_t>::max()};  // EndAt
  std::u16string m_writeError;  // (lock) the first failure since New
  std::mutex m_journalMutex;
  std::unique_ptr<KCZRSZrsJournal> m_journal;                // (journal) from PreStart to PostStop
  std::chrono::steady_clock::time_point m_lastJournalWrite;  // (journal)
  std::mutex m_stopPollMutex;
  std::condition_variable m_stopPollDone;
  std::uint64_t m_nStopPollsAsked = 0;  // (stop poll)
  std::uint64_t m_nStopPollsDone = 0;   // (stop poll)
};

static_assert(KACPlgExternalEventGeneratorThread::kElementRequestMessage == 1245);
