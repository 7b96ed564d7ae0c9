// KACPlgExternalEventGeneratorThread: drives one external event generator through a
// recording. From PreStart to PostStop a worker wakes every 300 ms and either polls the
// plug-in for events or maps the polled batch into event-data records. When a batch names
// coding-scheme elements that the thread does not know, it posts kElementRequestMessage to the
// owner window and waits for the host's UpdateCssElements. PostStop ends the worker and writes
// the records into a temporary event-data file, whose path GetPathZrs then gives.
//
// Guards: (RO) set in the constructor; (lock) under m_pLock, held only for the access itself;
// (host) host thread only; (worker) filled by the worker while it runs, used by the host
// before PreStart and after PostStop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com/wrappers.h"
#include "host/general/critical_section.h"
#include "host/general/guid.h"
#include "host/general/thread.h"
#include "host/general/time.h"
#include "host/zrsfile/event.h"
#include "host/zrsfile/event_state.h"
#include "lumplugin_export.h"
#include "platform/messages.h"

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
  // Ends a worker that PostStop did not end, without telling the plug-in.
  ~KACPlgExternalEventGeneratorThread() override;
  KACPlgExternalEventGeneratorThread(const KACPlgExternalEventGeneratorThread&) = delete;
  KACPlgExternalEventGeneratorThread& operator=(const KACPlgExternalEventGeneratorThread&) = delete;

  // [host thread] The lifecycle, in this order; each step tells the plug-in and reports in its
  // result whether the plug-in took it.
  // Makes the plug-in's data folder below pluginPath and loads its settings from it; empties
  // the records of an earlier recording.
  bool New(const std::u16string& pluginPath);
  // Starts the worker, which polls from now on.
  bool PreStart();
  bool Start(const KCGenTime& time);
  bool PostStart();
  bool PreStop();
  // The worker goes on polling until PostStop.
  bool Stop(const KCGenTime& time);
  // Ends the worker and writes the temporary event-data file; false when it was not written.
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
  // Empty until PostStop has named the file.
  std::filesystem::path GetPathZrs() const;
  // Records mapped since New, for a host's progress display.
  std::uint64_t GetEventCount() const { return m_nEventCount.load(std::memory_order_relaxed); }

 protected:
  enum EMappingState : std::int32_t {
    eMappingIdle = -1,             // before PreStart: ticks do nothing
    eMappingPolling = 0,           // each tick polls the plug-in
    eMappingAwaitingElements = 1,  // the element request is out: ticks do nothing
    eMappingReadyToInsert = 2,     // the next tick maps the buffered events
  };

  // [worker thread] The body: one poll or one mapping pass per tick.
  std::uint32_t ThreadHandler() override;

  // [worker thread, polling] Polls the plug-in; a batch is buffered and either asked for or
  // readied for mapping.
  void RetrieveCssIds();
  // [worker thread] Whether a buffered event names something that the maps lack.
  bool UpdateCssNeeded() const;

  // [worker thread, ready to insert] Maps the buffered events into records.
  void AddEvents();
  // The mapping of AddEvents on the caller's events and maps, without the lock; must not run
  // while the worker maps. Always true.
  bool InsertEvents(const std::vector<Plg::KACPluginEvent>& events,
                    const ElementMap& firstNameElements, const ElementMap& thirdNameElements,
                    const ElementMap& itemElements, const ElementMap& itemTexts);
  // Appends one record. Always true.
  bool InsertEvent(std::int32_t firstElement, std::int32_t thirdElement,
                   const std::vector<std::int32_t>& itemElements,
                   const std::map<std::int32_t, double>& itemValues,
                   const Plg::KACPluginEvent& event);
  ZRS::EventState ConvertEventState(Plg::EPluginEventType eventType) const;

  // [host thread] The plug-in's data folder below pluginPath, made when it is missing.
  std::u16string CreatePluginDataFolder(const std::u16string& pluginPath);
  // [host thread] Names the temporary event-data file and keeps the name as GetPathZrs.
  std::filesystem::path CreateTempZrsFilePath();

  // For tests: the worker's tick, 300 ms in the product. Set before PreStart.
  void SetPollInterval(std::uint32_t milliseconds) { m_nPollIntervalMs = milliseconds; }
  EMappingState GetMappingState() const;
  // The records mapped so far (worker guard: not while the worker maps).
  const std::vector<ZRSEvent::Event>& GetEventRecords() const { return m_eventRecords; }

 private:
  void Tick();
  void SetMappingState(EMappingState state);
  bool WriteTempZrsFile();

  const KCGenGUID m_clsid;                              // (RO)
  const std::u16string m_pluginName;                    // (RO)
  const std::shared_ptr<KACPlgComWrapperEeg> m_plugin;  // (RO)
  bool m_bTransferComplete = false;                     // (lock)
  const HWND m_hOwnerWindow;                            // (RO)
  const std::unique_ptr<KCGenCriticalSection> m_pLock;  // (RO) the object's only lock
  const std::filesystem::path m_tempFolder;             // (RO)
  std::filesystem::path m_pathZrs;                      // (host)
  std::vector<ZRSEvent::Event> m_eventRecords;          // (worker)
  KCGenTime m_startTime{KCGenTime::eInitZero};          // (host)
  KCGenTime m_stopTime{KCGenTime::eInitZero};           // (host)
  std::int32_t m_nMappingState = eMappingIdle;          // (lock)
  std::vector<Plg::KACPluginEvent> m_bufferedEvents;    // (lock)
  ElementMap m_firstNameElements;                       // (lock)
  ElementMap m_thirdNameElements;                       // (lock)
  ElementMap m_itemElements;                            // (lock)
  ElementMap m_itemTexts;                               // (lock)
  std::atomic<std::uint32_t> m_nPollIntervalMs{300};    // (atomic)
  std::atomic<std::uint64_t> m_nEventCount{0};          // (atomic) size of m_eventRecords
};

static_assert(KACPlgExternalEventGeneratorThread::kElementRequestMessage == 1245);
