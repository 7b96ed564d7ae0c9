#include "events/event_generator_thread.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "events/element_mapping.h"
#include "host/general/auto_lock.h"
#include "host/general/file_utils.h"
#include "host/general/string_util.h"
#include "host/zrsfile/zrs_file.h"
#include "host/zrsfile/zrs_journal.h"
#include "registry/plugin_utils.h"

namespace {

constexpr std::size_t kMaxCommentLength = 1024;
constexpr char16_t kTempFileBaseName[] = u"~Plugin";
constexpr char16_t kTempFileExtension[] = u"zrs";
// While no events come, the journal's time of the last write still moves on this often, so
// that a recovered recording gets about its length; failed appends are tried again as often.
constexpr std::chrono::seconds kJournalKeepAlive{1};
// The worker's code for the poll that Stop asks for; the host's thread class uses 1, 2 and 7.
constexpr std::uint32_t kNotificationStopPoll = 3;
// A healthy poll and its journal take milliseconds; a plug-in that is slower does not hold the
// host's stop, nor with it the other plug-ins' stops, any longer than this.
constexpr std::chrono::seconds kStopPollWait{1};

// Adds the entries whose ids the target lacks, each under the lock on its own, so that the
// worker is never kept waiting for a whole coding scheme. An entry added outdates the index.
void MergeElements(const KACPlgExternalEventGeneratorThread::ElementMap& given,
                   KACPlgExternalEventGeneratorThread::ElementMap* target,
                   std::shared_ptr<const eventmapping::SchemeIndex>* scheme,
                   KCGenCriticalSection* lock) {
  for (const auto& [id, name] : given) {
    KCGenAutoLock hold(lock);
    if (target->try_emplace(id, name).second) scheme->reset();
  }
}

}  // namespace

KACPlgExternalEventGeneratorThread::KACPlgExternalEventGeneratorThread(
    std::shared_ptr<KACPlgComWrapperEeg> plugin, const KCGenGUID& clsid,
    const std::u16string& pluginName, const std::filesystem::path& tempFolder, HWND ownerWindow)
    : KCGenThread(nullptr, 0),
      m_clsid(clsid),
      m_pluginName(pluginName),
      m_plugin(std::move(plugin)),
      m_hOwnerWindow(ownerWindow),
      m_pLock(std::make_unique<KCGenCriticalSection>()),
      m_tempFolder(tempFolder) {
  // The worker calls the plug-in, so it needs COM of its own.
  m_nCoInit = 1;
}

// The base's destructor would end the worker only after this part is gone, while the worker
// could still be calling into it.
KACPlgExternalEventGeneratorThread::~KACPlgExternalEventGeneratorThread() {
  if (IsAlive() == 0) return;
  std::uint32_t exitCode = 0;
  try {
    KCGenThread::Stop(&exitCode, kInfinite);
  } catch (KCGenThreadException* error) {
    delete error;
  }
}

bool KACPlgExternalEventGeneratorThread::New(const std::u16string& pluginPath) {
  const std::u16string dataFolder = CreatePluginDataFolder(pluginPath);
  m_plugin->SetMode(true);
  const bool loaded = m_plugin->LoadSettings(dataFolder);
  m_plugin->Notify(Plg::eNotifyNew);
  m_eventRecords.clear();
  m_fileNames.clear();
  m_nEventCount = 0;
  {
    KCGenAutoLock hold(m_pLock.get());
    m_writeError.clear();
  }
  return loaded;
}

bool KACPlgExternalEventGeneratorThread::PreStart() {
  if (!m_plugin->Notify(Plg::eNotifyPreStart)) return false;
  OpenJournal();
  SetMappingState(eMappingPolling);
  try {
    KCGenThread::Start();
  } catch (KCGenThreadException* error) {
    delete error;
    return false;
  }
  return true;
}

// A plug-in that fails the start notification is not started; the time is kept regardless.
bool KACPlgExternalEventGeneratorThread::Start(const KCGenTime& time) {
  const bool started = m_plugin->Notify(Plg::eNotifyStart) && m_plugin->Start(time);
  m_startTime = time;
  StoreStartTime(time);
  return started;
}

bool KACPlgExternalEventGeneratorThread::PostStart() {
  return m_plugin->Notify(Plg::eNotifyPostStart);
}

bool KACPlgExternalEventGeneratorThread::PreStop() { return m_plugin->Notify(Plg::eNotifyPreStop); }

// A plug-in that fails the stop notification is still stopped.
bool KACPlgExternalEventGeneratorThread::Stop(const KCGenTime& time) {
  const bool notified = m_plugin->Notify(Plg::eNotifyStop);
  const bool stopped = m_plugin->Stop(time);
  m_stopTime = time;
  PollAtTheStop();
  return notified && stopped;
}

bool KACPlgExternalEventGeneratorThread::PostStop() {
  bool result = true;
  if (IsAlive() != 0) {
    result = m_plugin->Notify(Plg::eNotifyPostStop);
    std::uint32_t exitCode = 0;
    try {
      KCGenThread::Stop(&exitCode, kInfinite);
    } catch (KCGenThreadException* error) {
      delete error;
    }
  }
  // A batch that the host's answer readied is not lost because the host stopped before the
  // next tick would have mapped it.
  if (GetMappingState() == eMappingReadyToInsert) AddEvents();
  if (!WriteTempZrsFile()) return false;
  return result;
}

bool KACPlgExternalEventGeneratorThread::PreClose() {
  return m_plugin->Notify(Plg::eNotifyPreClose);
}

bool KACPlgExternalEventGeneratorThread::Close() { return m_plugin->Notify(Plg::eNotifyClose); }

bool KACPlgExternalEventGeneratorThread::ShowPluginWindow(bool show) {
  if (m_plugin == nullptr || !m_plugin->IsValid()) return false;
  return m_plugin->Notify(show ? Plg::eNotifyShowWindow : Plg::eNotifyHideWindow);
}

std::uint64_t KACPlgExternalEventGeneratorThread::GetBufferedEvents(
    std::vector<Plg::KACPluginEvent>* events) const {
  if (events == nullptr) return 0;
  KCGenAutoLock hold(m_pLock.get());
  events->insert(events->end(), m_bufferedEvents.begin(), m_bufferedEvents.end());
  return events->size();
}

bool KACPlgExternalEventGeneratorThread::UpdateCssElements(const ElementMap& firstNameElements,
                                                           const ElementMap& thirdNameElements,
                                                           const ElementMap& itemElements,
                                                           const ElementMap& itemTexts) {
  MergeElements(firstNameElements, &m_firstNameElements, &m_scheme, m_pLock.get());
  MergeElements(thirdNameElements, &m_thirdNameElements, &m_scheme, m_pLock.get());
  MergeElements(itemElements, &m_itemElements, &m_scheme, m_pLock.get());
  MergeElements(itemTexts, &m_itemTexts, &m_scheme, m_pLock.get());
  SetMappingState(eMappingReadyToInsert);
  return true;
}

std::uint32_t KACPlgExternalEventGeneratorThread::GetThreadId() const {
  return KCGenThread::GetThreadId();
}

bool KACPlgExternalEventGeneratorThread::IsRunning() const { return IsAlive() != 0; }

bool KACPlgExternalEventGeneratorThread::IsTransferComplete() const {
  KCGenAutoLock hold(m_pLock.get());
  return m_bTransferComplete && m_nMappingState == eMappingPolling;
}

std::u16string KACPlgExternalEventGeneratorThread::GetPluginName() const { return m_pluginName; }

KCGenGUID KACPlgExternalEventGeneratorThread::GetpluginClsid() const { return m_clsid; }

std::filesystem::path KACPlgExternalEventGeneratorThread::GetPathZrs() const { return m_pathZrs; }

void KACPlgExternalEventGeneratorThread::EndAt(const KCGenTimeDiff& length) {
  m_nEndUs.store(length.GetMicroseconds());
}

std::uint64_t KACPlgExternalEventGeneratorThread::GetRefusedReplies() const {
  return m_plugin->GetRefusedReplies();
}

std::u16string KACPlgExternalEventGeneratorThread::GetWriteError() const {
  KCGenAutoLock hold(m_pLock.get());
  return m_writeError;
}

std::uint32_t KACPlgExternalEventGeneratorThread::ThreadHandler() {
  for (;;) {
    std::uint32_t code = 0;
    WaitForNotification(&code, m_nPollIntervalMs.load());
    if (code == eNotificationTimeout) {
      Tick();
    } else if (code == kNotificationStopPoll) {
      Tick();
      AnnounceStopPoll();
    } else if (AnswerRunOrEnd(code)) {
      return 0;
    }
  }
}

// The worker polls at once, so that what the plug-in held at its stop is in the journal when
// Stop returns; a poll that takes longer than kStopPollWait is left to end by itself.
void KACPlgExternalEventGeneratorThread::PollAtTheStop() {
  if (IsAlive() == 0) return;
  std::unique_lock hold(m_stopPollMutex);
  const std::uint64_t asked = ++m_nStopPollsAsked;
  PostNotification(kNotificationStopPoll);
  m_stopPollDone.wait_for(hold, kStopPollWait, [&] { return m_nStopPollsDone >= asked; });
}

void KACPlgExternalEventGeneratorThread::AnnounceStopPoll() {
  std::lock_guard hold(m_stopPollMutex);
  ++m_nStopPollsDone;
  m_stopPollDone.notify_all();
}

void KACPlgExternalEventGeneratorThread::Tick() {
  switch (GetMappingState()) {
    case eMappingPolling:
      RetrieveCssIds();
      break;
    case eMappingReadyToInsert:
      AddEvents();
      break;
    default:
      break;
  }
  KeepJournalCurrent();
}

void KACPlgExternalEventGeneratorThread::RetrieveCssIds() {
  std::vector<Plg::KACPluginEvent> events;
  bool complete = false;
  m_plugin->GetEvents(&events, &complete);
  // Decided before the batch is buffered: the maps only grow, so names found now stay found.
  const bool request = !events.empty() && UpdateCssNeeded(events);
  const std::uint32_t threadId = GetThreadId();
  {
    // The flag, the batch and the state in one span: the host must never see the completion
    // flag of a poll whose batch is not yet waiting to be mapped.
    KCGenAutoLock hold(m_pLock.get());
    m_bTransferComplete = complete;
    if (events.empty()) return;
    m_bufferedEvents.swap(events);
    m_nMappingState = request ? eMappingAwaitingElements : eMappingReadyToInsert;
  }
  // The request goes out only once the worker has stopped polling, so that the host always
  // finds the batch that it is asked about.
  if (request) {
    PostMessageW(m_hOwnerWindow, kElementRequestMessage, static_cast<WPARAM>(threadId), 0);
    return;
  }
  // Mapped and journaled at its poll, so that a crash loses at most the poll under way.
  AddEvents();
}

bool KACPlgExternalEventGeneratorThread::UpdateCssNeeded(
    const std::vector<Plg::KACPluginEvent>& batch) const {
  KCGenAutoLock hold(m_pLock.get());
  const std::shared_ptr<const eventmapping::SchemeIndex> scheme = CurrentScheme();
  return std::any_of(batch.begin(), batch.end(), [&scheme](const Plg::KACPluginEvent& event) {
    return !scheme->NamesKnown(event);
  });
}

// The lock covers only taking the batch and the index of the maps; the host may answer
// another request or read the (then empty) buffer while the batch is mapped. Polling resumes
// once the records are on disk, so a host that stops at IsTransferComplete finds them in the
// journal.
void KACPlgExternalEventGeneratorThread::AddEvents() {
  std::vector<Plg::KACPluginEvent> events;
  {
    KCGenAutoLock hold(m_pLock.get());
    events.swap(m_bufferedEvents);
  }
  InsertEvents(events);
  WritePendingRecords();
  SetMappingState(eMappingPolling);
}

bool KACPlgExternalEventGeneratorThread::InsertEvents(
    const std::vector<Plg::KACPluginEvent>& events, const ElementMap& firstNameElements,
    const ElementMap& thirdNameElements, const ElementMap& itemElements,
    const ElementMap& itemTexts) {
  InsertEvents(events, eventmapping::SchemeIndex(eventmapping::CodingScheme{
                           firstNameElements, thirdNameElements, itemElements, itemTexts}));
  return true;
}

void KACPlgExternalEventGeneratorThread::InsertEvents(
    const std::vector<Plg::KACPluginEvent>& events) {
  std::shared_ptr<const eventmapping::SchemeIndex> scheme;
  {
    KCGenAutoLock hold(m_pLock.get());
    scheme = CurrentScheme();
  }
  InsertEvents(events, *scheme);
}

void KACPlgExternalEventGeneratorThread::InsertEvents(
    const std::vector<Plg::KACPluginEvent>& events, const eventmapping::SchemeIndex& scheme) {
  const std::int64_t endUs = m_nEndUs.load();
  for (const Plg::KACPluginEvent& event : events) {
    if (event.time > endUs) continue;  // after the recording's end
    const eventmapping::ResolvedEvent resolved = scheme.Resolve(event, &m_fileNames);
    InsertEvent(resolved.firstElement, resolved.thirdElement, resolved.itemElements,
                resolved.itemValues, event);
  }
}

bool KACPlgExternalEventGeneratorThread::InsertEvent(
    std::int32_t firstElement, std::int32_t thirdElement,
    const std::vector<std::int32_t>& itemElements, const std::map<std::int32_t, double>& itemValues,
    const Plg::KACPluginEvent& event) {
  ZRSEvent::Event record;
  record.timeOffset = KCGenTimeDiff(event.time);
  record.firstElement = firstElement;
  record.details.thirdElement = thirdElement;
  record.details.itemElements = itemElements;
  record.details.itemValues = itemValues;
  record.state = ConvertEventState(event.eventType);
  record.comment = kstringutil::truncate(event.comment, kMaxCommentLength);
  record.trailing = 0;
  m_eventRecords.push_back(std::move(record));
  m_nEventCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

ZRS::EventState KACPlgExternalEventGeneratorThread::ConvertEventState(
    Plg::EPluginEventType eventType) const {
  switch (eventType) {
    case Plg::ePluginEventTypePoint:
      return ZRS::eEventStatePoint;
    case Plg::ePluginEventTypeStateStart:
      return ZRS::eEventStateStart;
    case Plg::ePluginEventTypeStateEnd:
      return ZRS::eEventStateEnd;
    default:
      return ZRS::eEventStateNone;
  }
}

std::u16string KACPlgExternalEventGeneratorThread::CreatePluginDataFolder(
    const std::u16string& pluginPath) {
  const std::u16string folder = KACPlgUtils::MakePluginPath(pluginPath, m_clsid);
  if (!KCGenFileUtils::DirectoryExists(folder)) KCGenFileUtils::Create_Directory(folder);
  return folder;
}

std::filesystem::path KACPlgExternalEventGeneratorThread::CreateTempZrsFilePath() {
  const std::u16string candidate = KCGenFileUtils::AddNameExtension(
      KCGenFileUtils::MakeNamePath(m_tempFolder.u16string(), kTempFileBaseName),
      kTempFileExtension);
  m_pathZrs = std::filesystem::path(KCGenFileUtils::MakeFileName(candidate, false, nullptr, 1));
  // The records that no file took yet go into this one, with their names.
  m_fileNames.ForNewFile(m_eventRecords);
  return m_pathZrs;
}

KACPlgExternalEventGeneratorThread::EMappingState
KACPlgExternalEventGeneratorThread::GetMappingState() const {
  KCGenAutoLock hold(m_pLock.get());
  return static_cast<EMappingState>(m_nMappingState);
}

void KACPlgExternalEventGeneratorThread::SetMappingState(EMappingState state) {
  KCGenAutoLock hold(m_pLock.get());
  m_nMappingState = state;
}

// Made under the lock, once per change of the maps, which come rarely: at the host's answers
// to an element request.
std::shared_ptr<const eventmapping::SchemeIndex> KACPlgExternalEventGeneratorThread::CurrentScheme()
    const {
  if (m_scheme == nullptr) {
    m_scheme = std::make_shared<const eventmapping::SchemeIndex>(eventmapping::CodingScheme{
        m_firstNameElements, m_thirdNameElements, m_itemElements, m_itemTexts});
  }
  return m_scheme;
}

// Named now rather than at PostStop, so that what is mapped reaches the disk during the
// recording.
void KACPlgExternalEventGeneratorThread::OpenJournal() {
  m_bPathUnwritten = true;
  auto journal = std::make_unique<KCZRSZrsJournal>(CreateTempZrsFilePath().u16string());
  if (!journal->Open()) {
    RecordWriteError(journal->GetError());
    journal.reset();
  }
  std::lock_guard hold(m_journalMutex);
  m_journal = std::move(journal);
  m_lastJournalWrite = std::chrono::steady_clock::now();
}

void KACPlgExternalEventGeneratorThread::StoreStartTime(const KCGenTime& time) {
  std::u16string error;
  {
    std::lock_guard hold(m_journalMutex);
    if (m_journal == nullptr || m_journal->SetStartTime(time)) return;
    error = m_journal->GetError();
  }
  RecordWriteError(error);
}

// [worker thread, or host thread once the worker has ended] Records whose append fails stay
// in memory and go with the next one.
void KACPlgExternalEventGeneratorThread::WritePendingRecords() {
  std::u16string error;
  {
    std::lock_guard hold(m_journalMutex);
    if (m_journal == nullptr) return;  // kept for the whole-file write at PostStop
    m_lastJournalWrite = std::chrono::steady_clock::now();
    if (m_journal->Append(m_eventRecords, m_fileNames.Pending())) {
      DropWrittenRecords();
      return;
    }
    error = m_journal->GetError();
  }
  RecordWriteError(error);
}

void KACPlgExternalEventGeneratorThread::DropWrittenRecords() {
  m_eventRecords.clear();
  m_fileNames.Written();
}

void KACPlgExternalEventGeneratorThread::KeepJournalCurrent() {
  {
    std::lock_guard hold(m_journalMutex);
    if (m_journal == nullptr ||
        std::chrono::steady_clock::now() - m_lastJournalWrite < kJournalKeepAlive) {
      return;
    }
  }
  WritePendingRecords();
}

void KACPlgExternalEventGeneratorThread::RecordWriteError(const std::u16string& error) {
  KCGenAutoLock hold(m_pLock.get());
  if (m_writeError.empty()) m_writeError = error;
}

// Written also without records and without Start or Stop, so that the host always finds a
// file after a recording.
bool KACPlgExternalEventGeneratorThread::WriteTempZrsFile() {
  std::unique_ptr<KCZRSZrsJournal> journal;
  {
    std::lock_guard hold(m_journalMutex);
    journal = std::move(m_journal);
  }
  if (journal != nullptr) return CompleteJournal(*journal);
  return WriteWholeFile();
}

// Complete runs even when the last append failed, so that the file holds at least what reached
// the disk; the records that did not stay for a second PostStop.
bool KACPlgExternalEventGeneratorThread::CompleteJournal(KCZRSZrsJournal& journal) {
  m_bPathUnwritten = false;
  if (journal.Append(m_eventRecords, m_fileNames.Pending())) {
    DropWrittenRecords();
  } else {
    RecordWriteError(journal.GetError());
  }
  if (!journal.Complete(m_startTime, m_stopTime - m_startTime)) {
    RecordWriteError(journal.GetError());
    return false;
  }
  return m_eventRecords.empty();
}

bool KACPlgExternalEventGeneratorThread::WriteWholeFile() {
  const std::filesystem::path path =
      std::exchange(m_bPathUnwritten, false) ? m_pathZrs : CreateTempZrsFilePath();
  KCZRSZrsFile file(path.u16string());
  file.SetStartTime(m_startTime);
  file.SetDuration(m_stopTime - m_startTime);
  if (file.Write(m_eventRecords, m_fileNames.Pending())) {
    DropWrittenRecords();
    return true;
  }
  RecordWriteError(file.GetError());
  // Only an empty folder goes; one that still holds entries is the host's to clean up.
  if (KCGenFileUtils::FileExists(m_tempFolder.u16string(), true)) {
    std::error_code ignored;
    std::filesystem::remove(m_tempFolder, ignored);
  }
  return false;
}
