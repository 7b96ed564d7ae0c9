// KACPlgExternalDataGeneratorController: the host's one handle on the external data
// generators. Lists them, answers questions about one by class identifier, makes one data
// generator thread per selected plug-in for a recording, passes every lifecycle step on to
// them, and after the stop keeps the host's wait dialog up until every plug-in has delivered
// its last data; a detached finishing thread then saves all files and ends the wait.
//
// Guards: (RO) set in the constructor; (host) host thread only, and not changed while a wait
// runs, since the tick and the finishing thread read it; (wait) under m_waitMutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/plugin_records.h"
#include "com/wrappers.h"
#include "data/channel_figures.h"
#include "host/general/guid.h"
#include "host/general/time.h"
#include "host/general/timer.h"
#include "host/general/timer_client.h"
#include "lumplugin_export.h"
#include "platform/com_types.h"
#include "registry/plugin_info.h"

class KACPlgExternalDataGeneratorThread;
class KACPlgService;
class KCPhyPhysfile;
namespace Lum {
class KAIDlgWait;
}  // namespace Lum

class LUMPLUGIN_EXPORT KACPlgExternalDataGeneratorController : public KCGenTmTimerClient {
 public:
  KACPlgExternalDataGeneratorController();
  // Waits for a finishing thread that still saves, and stops the timer of a wait that was
  // never ended, before the threads are deleted.
  ~KACPlgExternalDataGeneratorController() override;
  KACPlgExternalDataGeneratorController(const KACPlgExternalDataGeneratorController&) = delete;
  KACPlgExternalDataGeneratorController& operator=(const KACPlgExternalDataGeneratorController&) =
      delete;

  // [host thread] The base folder of the plug-ins' own folders; threads made later use it.
  void SetPluginPath(const std::u16string& pluginPath);

  // [host thread, any time] Appends the installed data generators; returns the list's size.
  std::uint64_t ScanForDevices(std::vector<KACPlgPluginInfo>* list) const;
  // [host thread, any time] Each opens a plug-in instance of its own and drops it again.
  bool IsEnabled(const KCGenGUID& clsid) const;
  Plg::EStatus GetStatus(const KCGenGUID& clsid) const;
  // True also when the user cancelled; the settings are saved only when the dialog says so.
  bool InvokeEventGeneratorSettings(const KCGenGUID& clsid, bool dialogFlag);

  // [host thread] A recording, in this order. New appends one thread per plug-in that can be
  // opened and describes itself, then calls New on every thread; true in every case.
  bool New(const std::vector<KACPlgPluginInfo>& descriptors, HWND window,
           const std::u16string& dataFolder);
  bool PreStart();
  bool Start(const KCGenTime& time);
  bool PostStart();
  bool PreStop();
  bool Stop(const KCGenTime& time);
  // Between Stop and PostStop: StartWaitForLastData, then GetPhysFiles.
  bool PostStop();
  bool PreClose();
  // Closes and deletes every thread; false when one of them failed its Close.
  bool Close();

  // [host thread, any time] The first thread of the class answers.
  bool ShowPluginWindow(const KCGenGUID& clsid, bool show);
  bool IsCollectingData() const;
  bool HasPlugins() const;
  bool IsTransferComplete() const;
  // Of the threads of one class: the samples that their guards dropped, by channel, and the
  // replies that were refused (KACPlgExternalDataGeneratorThread).
  std::map<std::int32_t, std::int64_t> GetDroppedSamples(const KCGenGUID& clsid) const;
  std::uint64_t GetRefusedReplies(const KCGenGUID& clsid) const;
  void GetChannelFigures(const KCGenGUID& clsid, std::vector<KACPlgFileFigures>* figures) const;
  void GetChannelInfo(std::vector<Plg::KACPlgChannelInfo>* channels) const;
  void GetPhysFiles(std::vector<std::shared_ptr<KCPhyPhysfile>>* files) const;
  // The files of the threads of one class, appended in list order, so that a host tells its
  // plug-ins' files apart by identity, whatever their names.
  void GetPhysFiles(const KCGenGUID& clsid,
                    std::vector<std::shared_ptr<KCPhyPhysfile>>* files) const;

  // [host thread, after Stop] Starts the 500 ms wait timer, then shows the dialog, which must
  // stay alive until the wait has ended; returns what Show returns.
  bool StartWaitForLastData(Lum::KAIDlgWait* dialog);
  // [finishing thread, or host thread] Saves every thread's files, stops the wait timer and
  // lets go of the dialog. From the host it ends a wait early; with no wait running it only
  // saves. Waits for a finishing thread that is still saving.
  void FinishWaitForLastData();

 protected:
  // [timer thread] The wait's tick: Update while a transfer is incomplete, else Finish once
  // and start the finishing thread.
  void Notify() override;

  std::uint64_t ScanForDevicesImpl(std::vector<KACPlgPluginInfo>* list) const;
  // [host thread] Leaves *thread alone when no thread of the class exists.
  bool GetThread(const KCGenGUID& clsid, KACPlgExternalDataGeneratorThread** thread);
  // [host thread] Deletes every thread without telling it.
  void DestroyThreads();

  // Opens an instance of the plug-in through the service; never empty, invalid when the
  // plug-in cannot be created. Tests hand out in-process plug-ins here.
  virtual std::shared_ptr<KACPlgComWrapperEdg> OpenPlugin(const KCGenGUID& clsid) const;
  // For tests: the wait's tick, 500 ms in the product; takes effect at the next wait.
  void SetWaitInterval(std::uint32_t milliseconds) { m_nWaitIntervalMs = milliseconds; }
  // True while a wait dialog or a wait timer is held.
  bool IsWaiting() const;

 private:
  using Thread = KACPlgExternalDataGeneratorThread;

  KACPlgExternalDataGeneratorThread* FindThread(const KCGenGUID& clsid) const;
  void PassOn(bool (Thread::*step)());
  void PassOn(bool (Thread::*step)(const KCGenTime&), const KCGenTime& time);
  std::u16string LoadSettingsOf(KACPlgComWrapperEdg* plugin, const KCGenGUID& clsid) const;

  // The wait's hand-over between the host, the tick and the finishing thread.
  Lum::KAIDlgWait* WaitDialog() const;
  Lum::KAIDlgWait* ClaimFinishFromTick();
  void ClaimFinishFromHost();
  void StartFinishingThread();
  void SaveFilesAndEndWait();
  std::shared_ptr<KCGenTmTimerBase> TakeWaitTimer();
  void WaitForFinishingThread() const;

  std::vector<std::unique_ptr<KACPlgExternalDataGeneratorThread>> m_threads;  // (host)
  const std::unique_ptr<KACPlgService> m_pService;                            // (RO)
  std::u16string m_pluginPath;                                                // (host)
  Lum::KAIDlgWait* m_pWaitDialog = nullptr;        // (wait) not owned; null outside a wait
  std::shared_ptr<KCGenTmTimerBase> m_pWaitTimer;  // (wait) empty outside a wait
  std::uint32_t m_nWaitIntervalMs = 500;           // (host)
  mutable std::mutex m_waitMutex;
  mutable std::condition_variable m_finishingEnded;
  // From the claim of the end of a wait (the tick that calls Finish, or the host's
  // FinishWaitForLastData) until the wait has ended; later ticks then call no Finish.
  bool m_bFinishing = false;  // (wait)
};
