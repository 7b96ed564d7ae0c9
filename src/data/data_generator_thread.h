// KACPlgExternalDataGeneratorThread: drives one external data generator through a recording.
// A worker thread fetches the plug-in's samples every 300 ms and adds them, gaps filled with
// value-less samples, to one physiological-data file per channel; after Stop it goes on
// fetching until the plug-in reports its transfer complete, then saves the files once. The
// plug-in's block is read in place, and each file's buffer holds what two ticks bring at its
// rate, so that a fetch reaches each file in one write at its flush.
//
// Guards: (RO) set before the worker starts; (lock) under m_pLock; (atomic); (host) host
// thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "com/wrappers.h"
#include "data/channel_figures.h"
#include "host/general/critical_section.h"
#include "host/general/guid.h"
#include "host/general/thread.h"
#include "host/general/time.h"
#include "lumplugin_export.h"
#include "platform/com_types.h"

class KCPhyPhysfile;

class LUMPLUGIN_EXPORT KACPlgExternalDataGeneratorThread : public KCGenThread {
 public:
  // A sample whose gap would need more value-less samples than the smaller of these is
  // dropped: 48 hours fill at any rate up to about 6 kHz, and no gap writes more than 8 GiB,
  // so a wild time (INT64_MAX) cannot hang the worker or fill the disk.
  static constexpr std::int64_t kMaxGapMicroseconds = std::int64_t{48} * 3600 * 1000000;
  static constexpr std::int64_t kMaxGapSamples = std::int64_t{1} << 30;
  // A sample whose time lies beyond the time the recording has actually run is dropped the
  // same way, so that a plug-in whose clock jumps cannot fill the disk with a gap: the bound,
  // taken at each fetch, is the time since Start (by the wall clock, or by the steady clock
  // when the wall clock was set back) plus a slack for a plug-in clock that runs ahead: 10 s
  // (a device that stamps from its own clock, started or buffered a little early) and 1/1000
  // of the time run (ten times the drift of a poor crystal, so a recording of days keeps its
  // samples).
  static constexpr std::int64_t kClockSlackMicroseconds = std::int64_t{10} * 1000000;
  static constexpr std::int64_t kClockDriftDivisor = 1000;
  // A channel's file takes no more samples, value-less ones included, than its rate places in
  // that same bound, and kSampleSlack more (the sample at time 0, the rounding, and a channel
  // slower than a sample per slack): a plug-in that stamps samples closer than its rate, or
  // all at one time, cannot fill the disk with them. The excess is dropped whole. A channel
  // whose rate is no positive number is bounded as one of the fastest rate that places
  // samples (one a microsecond).
  static constexpr std::int64_t kSampleSlack = 16;
  static constexpr double kUnplacedChannelRate = 1e6;

  // Loads the plug-in's settings from its data folder below pluginPath.
  KACPlgExternalDataGeneratorThread(std::shared_ptr<KACPlgComWrapperEdg> plugin,
                                    const KCGenGUID& clsid, const std::u16string& pluginName,
                                    const std::u16string& dataFolder,
                                    const std::u16string& pluginPath, HWND ownerWindow);
  // Stops a worker that PostStop did not end.
  ~KACPlgExternalDataGeneratorThread() override;
  KACPlgExternalDataGeneratorThread(const KACPlgExternalDataGeneratorThread&) = delete;
  KACPlgExternalDataGeneratorThread& operator=(const KACPlgExternalDataGeneratorThread&) = delete;

  // [host thread] The lifecycle, in this order; each tells the plug-in.
  bool New();
  bool PreStart();
  bool Start(const KCGenTime& time);
  bool PostStart();
  bool PreStop();
  bool Stop(const KCGenTime& time);
  bool PostStop();
  bool PreClose();
  bool Close();

  // [host thread, any time]
  bool ShowPluginWindow(bool show);
  void GetChannelInfo(std::vector<Plg::KACPlgChannelInfo>* channels) const;
  void GetPhysFiles(std::vector<std::shared_ptr<KCPhyPhysfile>>* files) const;
  const std::u16string GetPluginName() const;
  const KCGenGUID GetpluginClsid() const;
  bool IsRunning() const;
  bool IsTransferComplete() const;
  // By channel, the samples that the guards above dropped since Start; only channels that lost
  // any are listed.
  std::map<std::int32_t, std::int64_t> GetDroppedSamples() const;
  // What the worker sees of each channel with a file; the figures go on growing while it runs.
  void GetChannelFigures(std::vector<KACPlgFileFigures>* figures) const;
  // The plug-in's replies that were refused whole (KACPlgComWrapperBase::GetRefusedReplies).
  std::uint64_t GetRefusedReplies() const;

  // [any thread] Ends the files at the recording's length: what the plug-in stamps later goes
  // in no file, and counts as no drop. Calls no plug-in, so that a host ends the files at its
  // stop also while the plug-in has not returned from a call.
  void EndAt(const KCGenTimeDiff& length);

  // [worker or the controller's finishing thread] Sets each file's end time and saves it;
  // only the first call saves.
  void SaveDataFiles();
  // [any thread] For a host that gives the plug-in up while one of its calls has not returned:
  // files readied by its Start are saved now with what they hold, and take nothing more,
  // whatever the worker still fetches; a Start that returns later readies none. Calls no
  // plug-in and never waits for one: no plug-in call is made under the thread's lock.
  void GiveUpFiles();

 protected:
  std::uint32_t ThreadHandler() override;

  void CreatePhysfiles();
  void AddData();
  void Reset();

  // For tests: the worker's tick, 300 ms in the product.
  void SetPollInterval(std::uint32_t milliseconds) { m_nPollIntervalMs = milliseconds; }

  enum EAcquisitionState : std::int32_t {
    eStateIdle = -1,
    eStatePrepared = 0,
    eStateAcquiring = 1,
    eStateStopped = 2,
  };
  std::int32_t GetAcquisitionState() const { return m_nAcquisitionState.load(); }

 private:
  // [worker] One wake-up of the worker.
  void OnTick();
  // [host thread, under the lock] The step of Start that readies the files.
  void PrepareDataFiles(const KCGenTime& start,
                        const std::vector<Plg::KACPlgChannelInfo>& channels);
  std::u16string MakeDataFilePath(std::int32_t channelId) const;
  // [worker, under the lock] Microseconds the recording has run, and the latest sample time
  // that it can have reached then.
  std::int64_t ElapsedSinceStart() const;
  static std::int64_t LatestPossibleTime(std::int64_t elapsed);
  // [worker] One fetch's records into the files, up to the flush.
  void StoreRecords(std::span<const KACPlgDataRecord> records);

  class ChannelTable;

  const KCGenGUID m_clsid;                              // (RO)
  const std::u16string m_pluginName;                    // (RO)
  const std::u16string m_pluginPath;                    // (RO)
  const std::u16string m_dataFolder;                    // (RO)
  const std::shared_ptr<KACPlgComWrapperEdg> m_plugin;  // (RO)
  std::atomic<bool> m_bTransferComplete{false};         // (atomic; written under lock)
  std::atomic<bool> m_bFilesSaved{false};               // (atomic; decided under lock)
  [[maybe_unused]] const HWND m_hOwnerWindow;           // (RO) stored only
  std::unique_ptr<KCGenCriticalSection> m_pLock;
  std::atomic<std::int32_t> m_nAcquisitionState{eStateIdle};                // (atomic)
  std::map<std::int32_t, std::shared_ptr<KCPhyPhysfile>> m_dataFiles;       // (lock)
  std::map<std::int32_t, std::shared_ptr<KACPlgChannelFigures>> m_figures;  // (lock) beside them
  std::map<std::int32_t, std::int64_t> m_lastSampleTimes;  // (lock) without a table
  std::map<std::int32_t, std::int64_t> m_droppedSamples;   // (lock) as of the last fetch
  // (lock) kept from fetch to fetch; dropped when the files change, its last times then going
  // back to m_lastSampleTimes
  std::unique_ptr<ChannelTable> m_channelTable;
  KCGenTime m_recordingStart;                         // (lock) given to Start
  std::chrono::steady_clock::time_point m_startedAt;  // (lock) when Start came
  std::atomic<std::uint32_t> m_nPollIntervalMs{300};
  std::atomic<std::int64_t> m_nEndUs{std::numeric_limits<std::int64_t>::max()};  // EndAt
};
