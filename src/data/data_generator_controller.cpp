#include "data/data_generator_controller.h"

#include <exception>
#include <thread>
#include <utility>

#include "data/data_generator_thread.h"
#include "host/dialogs/wait_dialog.h"
#include "registry/plugin_utils.h"
#include "registry/service.h"

KACPlgExternalDataGeneratorController::KACPlgExternalDataGeneratorController()
    : m_pService(std::make_unique<KACPlgService>()) {}

// The timer goes first: dropping it stops it and waits for a running tick, so no tick can
// start a finishing thread after the wait for it below, even when no thread is deleted.
KACPlgExternalDataGeneratorController::~KACPlgExternalDataGeneratorController() {
  TakeWaitTimer().reset();
  WaitForFinishingThread();
  if (!m_threads.empty()) DestroyThreads();
}

void KACPlgExternalDataGeneratorController::SetPluginPath(const std::u16string& pluginPath) {
  m_pluginPath = pluginPath;
}

std::uint64_t KACPlgExternalDataGeneratorController::ScanForDevices(
    std::vector<KACPlgPluginInfo>* list) const {
  return ScanForDevicesImpl(list);
}

std::uint64_t KACPlgExternalDataGeneratorController::ScanForDevicesImpl(
    std::vector<KACPlgPluginInfo>* list) const {
  std::vector<KACPlgPluginInfo> found;
  m_pService->EnumPlugins(Plg::ePluginTypeDataGenerator, &found);
  list->insert(list->end(), found.begin(), found.end());
  return list->size();
}

bool KACPlgExternalDataGeneratorController::IsEnabled(const KCGenGUID& clsid) const {
  const std::shared_ptr<KACPlgComWrapperEdg> plugin = OpenPlugin(clsid);
  KACPlgPluginInfo description;
  return plugin->IsValid() && plugin->GetPlugInInfo(&description);
}

Plg::EStatus KACPlgExternalDataGeneratorController::GetStatus(const KCGenGUID& clsid) const {
  const std::shared_ptr<KACPlgComWrapperEdg> plugin = OpenPlugin(clsid);
  if (!plugin->IsValid()) return Plg::eStatusError;
  LoadSettingsOf(plugin.get(), clsid);
  return plugin->GetStatus();
}

bool KACPlgExternalDataGeneratorController::InvokeEventGeneratorSettings(const KCGenGUID& clsid,
                                                                         bool dialogFlag) {
  const std::shared_ptr<KACPlgComWrapperEdg> plugin = OpenPlugin(clsid);
  if (!plugin->IsValid()) return false;
  plugin->SetMode(false);
  const std::u16string folder = LoadSettingsOf(plugin.get(), clsid);
  if (plugin->ShowSettingsDialog(dialogFlag)) plugin->SaveSettings(folder);
  return true;
}

// The plug-in's folder is made here when it is missing, so that its settings can be saved.
std::u16string KACPlgExternalDataGeneratorController::LoadSettingsOf(KACPlgComWrapperEdg* plugin,
                                                                     const KCGenGUID& clsid) const {
  std::u16string folder = KACPlgUtils::CreatePluginPath(m_pluginPath, clsid);
  plugin->LoadSettings(folder);
  return folder;
}

bool KACPlgExternalDataGeneratorController::New(const std::vector<KACPlgPluginInfo>& descriptors,
                                                HWND window, const std::u16string& dataFolder) {
  WaitForFinishingThread();
  for (const KACPlgPluginInfo& descriptor : descriptors) {
    std::shared_ptr<KACPlgComWrapperEdg> plugin = OpenPlugin(descriptor.GetClsid());
    KACPlgPluginInfo description;
    if (!plugin->IsValid() || !plugin->GetPlugInInfo(&description)) continue;
    m_threads.push_back(std::make_unique<Thread>(std::move(plugin), descriptor.GetClsid(),
                                                 descriptor.GetDisplayName(), dataFolder,
                                                 m_pluginPath, window));
  }
  PassOn(&Thread::New);
  return true;
}

bool KACPlgExternalDataGeneratorController::PreStart() {
  PassOn(&Thread::PreStart);
  return true;
}

bool KACPlgExternalDataGeneratorController::Start(const KCGenTime& time) {
  PassOn(&Thread::Start, time);
  return true;
}

bool KACPlgExternalDataGeneratorController::PostStart() {
  PassOn(&Thread::PostStart);
  return true;
}

bool KACPlgExternalDataGeneratorController::PreStop() {
  PassOn(&Thread::PreStop);
  return true;
}

bool KACPlgExternalDataGeneratorController::Stop(const KCGenTime& time) {
  PassOn(&Thread::Stop, time);
  return true;
}

// The threads' PostStop empties their file lists, which the finishing thread may still save.
bool KACPlgExternalDataGeneratorController::PostStop() {
  WaitForFinishingThread();
  PassOn(&Thread::PostStop);
  return true;
}

bool KACPlgExternalDataGeneratorController::PreClose() {
  PassOn(&Thread::PreClose);
  return true;
}

bool KACPlgExternalDataGeneratorController::Close() {
  WaitForFinishingThread();
  bool closed = true;
  for (const auto& thread : m_threads) closed = thread->Close() && closed;
  DestroyThreads();
  return closed;
}

void KACPlgExternalDataGeneratorController::DestroyThreads() {
  WaitForFinishingThread();
  for (auto& thread : m_threads) thread.reset();
  m_threads.clear();
}

void KACPlgExternalDataGeneratorController::PassOn(bool (Thread::*step)()) {
  for (const auto& thread : m_threads) ((*thread).*step)();
}

void KACPlgExternalDataGeneratorController::PassOn(bool (Thread::*step)(const KCGenTime&),
                                                   const KCGenTime& time) {
  for (const auto& thread : m_threads) ((*thread).*step)(time);
}

KACPlgExternalDataGeneratorThread* KACPlgExternalDataGeneratorController::FindThread(
    const KCGenGUID& clsid) const {
  for (const auto& thread : m_threads) {
    if (thread->GetpluginClsid() == clsid) return thread.get();
  }
  return nullptr;
}

bool KACPlgExternalDataGeneratorController::GetThread(const KCGenGUID& clsid,
                                                      KACPlgExternalDataGeneratorThread** thread) {
  KACPlgExternalDataGeneratorThread* found = FindThread(clsid);
  if (found == nullptr) return false;
  *thread = found;
  return true;
}

bool KACPlgExternalDataGeneratorController::ShowPluginWindow(const KCGenGUID& clsid, bool show) {
  KACPlgExternalDataGeneratorThread* thread = FindThread(clsid);
  return thread != nullptr && thread->ShowPluginWindow(show);
}

bool KACPlgExternalDataGeneratorController::IsCollectingData() const {
  for (const auto& thread : m_threads) {
    if (thread->IsRunning()) return true;
  }
  return false;
}

bool KACPlgExternalDataGeneratorController::HasPlugins() const { return !m_threads.empty(); }

bool KACPlgExternalDataGeneratorController::IsTransferComplete() const {
  for (const auto& thread : m_threads) {
    if (!thread->IsTransferComplete()) return false;
  }
  return true;
}

std::map<std::int32_t, std::int64_t> KACPlgExternalDataGeneratorController::GetDroppedSamples(
    const KCGenGUID& clsid) const {
  std::map<std::int32_t, std::int64_t> dropped;
  for (const auto& thread : m_threads) {
    if (thread->GetpluginClsid() != clsid) continue;
    for (const auto& [channelId, samples] : thread->GetDroppedSamples())
      dropped[channelId] += samples;
  }
  return dropped;
}

std::uint64_t KACPlgExternalDataGeneratorController::GetRefusedReplies(
    const KCGenGUID& clsid) const {
  std::uint64_t refused = 0;
  for (const auto& thread : m_threads) {
    if (thread->GetpluginClsid() == clsid) refused += thread->GetRefusedReplies();
  }
  return refused;
}

void KACPlgExternalDataGeneratorController::GetChannelInfo(
    std::vector<Plg::KACPlgChannelInfo>* channels) const {
  for (const auto& thread : m_threads) thread->GetChannelInfo(channels);
}

void KACPlgExternalDataGeneratorController::GetPhysFiles(
    std::vector<std::shared_ptr<KCPhyPhysfile>>* files) const {
  for (const auto& thread : m_threads) thread->GetPhysFiles(files);
}

void KACPlgExternalDataGeneratorController::GetChannelFigures(
    const KCGenGUID& clsid, std::vector<KACPlgFileFigures>* figures) const {
  for (const auto& thread : m_threads) {
    if (thread->GetpluginClsid() == clsid) thread->GetChannelFigures(figures);
  }
}

void KACPlgExternalDataGeneratorController::GetPhysFiles(
    const KCGenGUID& clsid, std::vector<std::shared_ptr<KCPhyPhysfile>>* files) const {
  for (const auto& thread : m_threads) {
    if (thread->GetpluginClsid() == clsid) thread->GetPhysFiles(files);
  }
}

std::shared_ptr<KACPlgComWrapperEdg> KACPlgExternalDataGeneratorController::OpenPlugin(
    const KCGenGUID& clsid) const {
  return m_pService->GetExternalDataGeneratorThread(clsid);
}

// The timer is started before Show, so a tick may come while Show still runs.
bool KACPlgExternalDataGeneratorController::StartWaitForLastData(Lum::KAIDlgWait* dialog) {
  // An earlier wait's timer is stopped first, so that no tick of it can claim this wait's end.
  TakeWaitTimer().reset();
  WaitForFinishingThread();
  const std::shared_ptr<KCGenTmTimerBase> timer =
      KCGenTmTimerBase::CreateNewTimer(Gen::eTimerTypeThread, this);
  {
    std::lock_guard lock(m_waitMutex);
    m_pWaitDialog = dialog;
    m_pWaitTimer = timer;
  }
  timer->SetInterval(m_nWaitIntervalMs);
  timer->Start();
  return dialog->Show();
}

// The dialog is called outside the lock: the host's dialog may take its time, and the
// finishing thread does not let go of it before the timer's Stop has waited for this tick.
void KACPlgExternalDataGeneratorController::Notify() {
  if (!IsTransferComplete()) {
    if (Lum::KAIDlgWait* dialog = WaitDialog()) dialog->Update();
    return;
  }
  Lum::KAIDlgWait* dialog = ClaimFinishFromTick();
  if (dialog == nullptr) return;
  dialog->Finish();
  StartFinishingThread();
}

void KACPlgExternalDataGeneratorController::FinishWaitForLastData() {
  ClaimFinishFromHost();
  SaveFilesAndEndWait();
}

bool KACPlgExternalDataGeneratorController::IsWaiting() const {
  std::lock_guard lock(m_waitMutex);
  return m_pWaitDialog != nullptr || m_pWaitTimer != nullptr;
}

Lum::KAIDlgWait* KACPlgExternalDataGeneratorController::WaitDialog() const {
  std::lock_guard lock(m_waitMutex);
  return m_pWaitDialog;
}

// Null when no wait runs or its end is already claimed, so Finish comes once per wait.
Lum::KAIDlgWait* KACPlgExternalDataGeneratorController::ClaimFinishFromTick() {
  std::lock_guard lock(m_waitMutex);
  if (m_pWaitDialog == nullptr || m_bFinishing) return nullptr;
  m_bFinishing = true;
  return m_pWaitDialog;
}

void KACPlgExternalDataGeneratorController::ClaimFinishFromHost() {
  std::unique_lock lock(m_waitMutex);
  m_finishingEnded.wait(lock, [this] { return !m_bFinishing; });
  m_bFinishing = true;
}

// Nothing waits for the finishing thread and no handle is kept; the controller's own waits
// go by m_bFinishing instead.
void KACPlgExternalDataGeneratorController::StartFinishingThread() {
  try {
    std::thread([this] { SaveFilesAndEndWait(); }).detach();
  } catch (const std::exception&) {
    // Without a thread of its own the tick ends the wait, rather than leave it claimed and
    // never ended.
    SaveFilesAndEndWait();
  }
}

// The timer is stopped outside the lock, since Stop waits for a running tick, which takes it.
// Nothing of the controller is touched after the end is announced: the host may then
// destroy it.
void KACPlgExternalDataGeneratorController::SaveFilesAndEndWait() {
  for (const auto& thread : m_threads) thread->SaveDataFiles();
  std::shared_ptr<KCGenTmTimerBase> timer = TakeWaitTimer();
  if (timer != nullptr) timer->Stop();
  timer.reset();
  std::lock_guard lock(m_waitMutex);
  m_pWaitDialog = nullptr;
  m_bFinishing = false;
  m_finishingEnded.notify_all();
}

std::shared_ptr<KCGenTmTimerBase> KACPlgExternalDataGeneratorController::TakeWaitTimer() {
  std::lock_guard lock(m_waitMutex);
  return std::move(m_pWaitTimer);
}

void KACPlgExternalDataGeneratorController::WaitForFinishingThread() const {
  std::unique_lock lock(m_waitMutex);
  m_finishingEnded.wait(lock, [this] { return !m_bFinishing; });
}
