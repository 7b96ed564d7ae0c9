#include "data/data_generator_thread.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "host/general/auto_lock.h"
#include "host/general/file_utils.h"
#include "host/general/string_util.h"
#include "host/physfile/physfile.h"
#include "registry/plugin_utils.h"

namespace {

constexpr double kMicrosecondsPerSecond = 1000000.0;
// 2^63: the first double above every int64.
constexpr double kInt64Bound = 9223372036854775808.0;

// Truncates toward zero; NaN gives 0 and values beyond int64 give its limits, so no double is
// converted out of range.
std::int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= kInt64Bound) return std::numeric_limits<std::int64_t>::max();
  if (value < -kInt64Bound) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Only a finite interval of at least one microsecond places samples; a rate of 0, a negative,
// NaN or infinite rate, or none at all, leaves the preset 0 and fills no gaps.
bool IsUsableInterval(double seconds) {
  return std::isfinite(seconds) && seconds * kMicrosecondsPerSecond >= 1.0;
}

// Saturates instead of overflowing when the plug-in's times lie near the limits of int64.
std::int64_t Elapsed(std::int64_t time, std::int64_t last) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (last < 0 && time > kMax + last) return kMax;
  if (last > 0 && time < kMin + last) return kMin;
  return time - last;
}

KCGenTimeDiff Duration(std::int64_t samples, double intervalSeconds) {
  if (!IsUsableInterval(intervalSeconds)) return KCGenTimeDiff(0);
  return KCGenTimeDiff(
      TruncateToInt64(static_cast<double>(samples) * intervalSeconds * kMicrosecondsPerSecond));
}

// What AddData needs of one channel with a file. The fields of the common sample come first
// and share one cache line (the size is a multiple of the alignment).
struct alignas(32) ChannelCursor {
  // Steps from lastTime (as unsigned differences) below this bound store the sample and
  // nothing else: 0 without a last time, so that a first sample takes the exact path.
  std::uint64_t plainStepBound = 0;
  std::int64_t lastTime = 0;
  // During a fetch, the file's free buffer: samples go to next up to end and count for the
  // file from committed on once they are committed.
  std::uint64_t* next = nullptr;
  std::uint64_t* end = nullptr;
  std::uint64_t* committed = nullptr;
  KCPhyPhysfile* file = nullptr;
  std::int64_t intervalUs = 0;      // 0: gaps are not filled
  std::int64_t gapUs = 0;           // 2 I: shorter steps need no division
  std::int64_t maxMissing = 0;      // larger gaps drop their sample
  std::int64_t maxSamples = 0;      // the file's bound during this fetch
  std::int64_t dropped = 0;         // during this fetch
  std::int64_t lastTimeAtOpen = 0;  // a fetch that moved lastTime brought samples
  KACPlgChannelFigures* figures = nullptr;
  std::int32_t channelId = 0;
  bool hasEntry = false;  // the channel has a last time
};

// The samples put into the free buffer since the last commit count for the file.
void CommitBuffer(ChannelCursor* cursor) {
  cursor->file->CommitSamples(static_cast<std::size_t>(cursor->next - cursor->committed));
  cursor->committed = cursor->next;
}

// The free buffer ends where the file's bound does, so that the common sample's test of room
// also keeps to the bound.
void OpenBuffer(ChannelCursor* cursor) {
  const std::span<std::uint64_t> free = cursor->file->GetFreeBuffer();
  const std::int64_t room = cursor->maxSamples - cursor->file->GetNrOfSamplesCreateMode();
  cursor->committed = cursor->next = free.data();
  cursor->end =
      free.data() + (room <= 0 ? 0 : std::min(free.size(), static_cast<std::size_t>(room)));
}

// The most samples a channel's file may hold at a fetch whose latest possible time is
// latestTime (kSampleSlack).
std::int64_t MaxSamples(double rate, std::int64_t latestTime) {
  using Thread = KACPlgExternalDataGeneratorThread;
  const double placed = std::isfinite(rate) && rate > 0 ? rate : Thread::kUnplacedChannelRate;
  const std::int64_t bound = std::max<std::int64_t>(
      0, TruncateToInt64(placed * static_cast<double>(latestTime) / kMicrosecondsPerSecond));
  return bound > std::numeric_limits<std::int64_t>::max() - Thread::kSampleSlack
             ? std::numeric_limits<std::int64_t>::max()
             : bound + Thread::kSampleSlack;
}

// Steps are unsigned differences: a later time's is the time elapsed, an earlier time's wraps
// around. An earlier time needs no gap either, so any step below the bound is the plain case,
// also one that wrapped.
void SetPlainStepBound(ChannelCursor* cursor) {
  if (!cursor->hasEntry) {
    cursor->plainStepBound = 0;
  } else if (cursor->intervalUs == 0) {
    cursor->plainStepBound = std::numeric_limits<std::uint64_t>::max();
  } else {
    cursor->plainStepBound = static_cast<std::uint64_t>(cursor->gapUs);
  }
}

ChannelCursor MakeCursor(std::int32_t channelId, KCPhyPhysfile* file, KACPlgChannelFigures* figures,
                         const std::map<std::int32_t, std::int64_t>& lastTimes) {
  ChannelCursor cursor;
  cursor.channelId = channelId;
  cursor.file = file;
  cursor.figures = figures;
  double interval = 0.0;
  file->GetSampleInterval(&interval);
  if (IsUsableInterval(interval)) {
    cursor.intervalUs = TruncateToInt64(interval * kMicrosecondsPerSecond);
    cursor.gapUs = cursor.intervalUs > std::numeric_limits<std::int64_t>::max() / 2
                       ? std::numeric_limits<std::int64_t>::max()
                       : 2 * cursor.intervalUs;
    cursor.maxMissing =
        std::min(KACPlgExternalDataGeneratorThread::kMaxGapMicroseconds / cursor.intervalUs,
                 KACPlgExternalDataGeneratorThread::kMaxGapSamples);
  }
  if (auto entry = lastTimes.find(channelId); entry != lastTimes.end()) {
    cursor.hasEntry = true;
    cursor.lastTime = entry->second;
  }
  SetPlainStepBound(&cursor);
  return cursor;
}

// Room for the samples of two ticks, so that a fetch reaches its file in one write at the
// flush even when a tick comes late. Rate and channel count are the plug-in's word: bounded
// per channel and over all channels of one plug-in.
int BufferSamples(double rate, std::uint32_t tickMs, std::size_t channels) {
  constexpr double kMaxPerChannel = 1 << 20;
  constexpr double kMaxAllChannels = 1 << 25;
  constexpr double kLeast = KCPhyPhysfile::kDefaultBufferSamples;
  const double wanted = rate * 2.0 * tickMs / 1000.0;
  if (!(wanted > kLeast)) return static_cast<int>(kLeast);  // also NaN
  const double bound = std::max(kLeast, std::min(kMaxPerChannel, kMaxAllChannels / channels));
  return static_cast<int>(std::min(wanted, bound));
}

}  // namespace

// The channels with a file, in channel order, kept from fetch to fetch. Ids that lie close
// together, as devices number their channels, are looked up in a dense table of slots; others
// by a search. The last times go back to their map when the table goes.
class KACPlgExternalDataGeneratorThread::ChannelTable {
 public:
  // figures holds one for each of files.
  ChannelTable(const std::map<std::int32_t, std::shared_ptr<KCPhyPhysfile>>& files,
               const std::map<std::int32_t, std::shared_ptr<KACPlgChannelFigures>>& figures,
               std::map<std::int32_t, std::int64_t>* lastTimes)
      : m_lastTimes(lastTimes) {
    m_cursors.reserve(files.size());
    for (const auto& [channelId, file] : files) {
      m_cursors.push_back(
          MakeCursor(channelId, file.get(), figures.at(channelId).get(), *lastTimes));
    }
    if (m_cursors.empty()) return;
    m_firstId = m_cursors.front().channelId;
    const std::uint64_t span = Offset(m_cursors.back().channelId) + 1;
    if (span > kSlotsPerChannel * m_cursors.size() + kSlotSlack) return;
    m_slots.assign(static_cast<std::size_t>(span), kNoSlot);
    for (std::size_t i = 0; i < m_cursors.size(); ++i) {
      m_slots[static_cast<std::size_t>(Offset(m_cursors[i].channelId))] =
          static_cast<std::uint32_t>(i);
    }
  }
  ChannelTable(const ChannelTable&) = delete;
  ChannelTable& operator=(const ChannelTable&) = delete;
  ~ChannelTable() {
    for (const ChannelCursor& cursor : m_cursors) {
      if (cursor.hasEntry) m_lastTimes->insert_or_assign(cursor.channelId, cursor.lastTime);
    }
  }

  // Around a fetch: the files' bounds set and free buffers taken, and what was put into them
  // committed, with the samples dropped added to *dropped and, for each channel the fetch
  // brought samples of, how late its newest came: elapsedUs is the time the recording has run.
  void OpenBuffers(std::int64_t latestTime) {
    for (ChannelCursor& cursor : m_cursors) {
      cursor.maxSamples = MaxSamples(cursor.file->GetSampleRate(), latestTime);
      cursor.lastTimeAtOpen = cursor.lastTime;
      OpenBuffer(&cursor);
    }
  }
  void CommitBuffers(std::map<std::int32_t, std::int64_t>* dropped, std::int64_t elapsedUs) {
    for (ChannelCursor& cursor : m_cursors) {
      CommitBuffer(&cursor);
      if (cursor.dropped > 0) (*dropped)[cursor.channelId] += std::exchange(cursor.dropped, 0);
      if (cursor.lastTime != cursor.lastTimeAtOpen) {
        cursor.figures->AddLateness(Elapsed(elapsedUs, cursor.lastTime));
      }
    }
  }

  ChannelCursor* Find(std::int32_t channelId) {
    const std::uint64_t offset = Offset(channelId);
    if (offset < m_slots.size()) {
      const std::uint32_t slot = m_slots[static_cast<std::size_t>(offset)];
      return slot == kNoSlot ? nullptr : &m_cursors[slot];
    }
    return m_slots.empty() ? Search(channelId) : nullptr;
  }

 private:
  static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint64_t kSlotsPerChannel = 4;
  static constexpr std::uint64_t kSlotSlack = 1024;

  std::uint64_t Offset(std::int32_t channelId) const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(channelId) - m_firstId);
  }

  ChannelCursor* Search(std::int32_t channelId) {
    const auto found = std::lower_bound(
        m_cursors.begin(), m_cursors.end(), channelId,
        [](const ChannelCursor& cursor, std::int32_t id) { return cursor.channelId < id; });
    return found == m_cursors.end() || found->channelId != channelId ? nullptr : &*found;
  }

  std::map<std::int32_t, std::int64_t>* const m_lastTimes;
  std::vector<ChannelCursor> m_cursors;
  std::int64_t m_firstId = 0;
  std::vector<std::uint32_t> m_slots;  // by id - m_firstId; empty when the ids lie far apart
};

namespace {

// Fits a file name to the file system, cutting what comes before its last tailSize characters
// (ASCII, as many bytes): FitFileName keeps an extension, so the tail stands in as one of its
// length.
std::u16string FitKeepingTail(const std::u16string& name, std::size_t tailSize) {
  const std::size_t head = name.size() - tailSize;
  const std::u16string fitted =
      KCGenFileUtils::FitFileName(name.substr(0, head) + u'.' + std::u16string(tailSize - 1, u'_'));
  return fitted.substr(0, fitted.size() - tailSize) + name.substr(head);
}

// One delivered sample into its channel's file, with the value-less samples of its gap. A
// sample later than endTime is left out; one later than latestTime is dropped whole, as one with
// too large a gap and one that, with its gap, would take the file beyond its bound.
void StoreSampleExactly(ChannelCursor* cursor, const KACPlgDataRecord& sample,
                        std::int64_t latestTime, std::int64_t endTime) {
  // After the recording's end a sample is no drop: the recording is over.
  if (sample.time > endTime) return;
  std::int64_t missing = 0;
  if (cursor->hasEntry && cursor->intervalUs > 0) {
    const std::int64_t elapsed = Elapsed(sample.time, cursor->lastTime);
    if (elapsed >= cursor->gapUs) missing = elapsed / cursor->intervalUs - 1;
  }
  // Beyond a bound the sample is dropped whole: no value, no gap, no moved start.
  using Figures = KACPlgChannelFigures;
  const auto drop = [cursor](Figures::DropReason reason) {
    ++cursor->dropped;
    cursor->figures->AddDrop(reason, cursor->lastTime);
  };
  if (sample.time > latestTime) return drop(Figures::eDropAheadOfClock);
  if (missing > cursor->maxMissing) return drop(Figures::eDropOversizedGap);
  if (cursor->file->GetNrOfSamplesCreateMode() + missing >= cursor->maxSamples) {
    return drop(Figures::eDropBeyondRate);
  }
  if (missing > 0) {
    cursor->file->AddMissingSamples(missing);
    cursor->figures->AddGap(cursor->lastTime + cursor->intervalUs, missing * cursor->intervalUs,
                            missing);
  }
  cursor->file->AddSample(KCPhysfileSample(sample.value, KCGenTimeDiff(0)));
  if (!cursor->hasEntry) {
    // A channel not reported at Start begins its file at its first sample.
    cursor->file->SetStartDateTime(cursor->file->GetStartDateTime() + KCGenTimeDiff(sample.time));
    cursor->hasEntry = true;
    SetPlainStepBound(cursor);
  }
  cursor->lastTime = sample.time;
}

// What StoreSampleExactly does, with the common sample (no gap, a last time, within the time
// run, room in the buffer) decided in one test and put straight into the free buffer.
inline void StoreSample(ChannelCursor* cursor, const KACPlgDataRecord& sample,
                        std::int64_t latestTime, std::int64_t endTime) {
  const std::uint64_t step =
      static_cast<std::uint64_t>(sample.time) - static_cast<std::uint64_t>(cursor->lastTime);
  if (step < cursor->plainStepBound && sample.time <= std::min(latestTime, endTime) &&
      cursor->next != cursor->end) {
    *cursor->next++ = KCPhysfileSample::Encode(sample.value);
    cursor->lastTime = sample.time;
    return;
  }
  CommitBuffer(cursor);
  StoreSampleExactly(cursor, sample, latestTime, endTime);
  OpenBuffer(cursor);
}

}  // namespace

KACPlgExternalDataGeneratorThread::KACPlgExternalDataGeneratorThread(
    std::shared_ptr<KACPlgComWrapperEdg> plugin, const KCGenGUID& clsid,
    const std::u16string& pluginName, const std::u16string& dataFolder,
    const std::u16string& pluginPath, HWND ownerWindow)
    : KCGenThread(nullptr, 0),
      m_clsid(clsid),
      m_pluginName(pluginName),
      m_pluginPath(pluginPath),
      m_dataFolder(dataFolder),
      m_plugin(std::move(plugin)),
      m_hOwnerWindow(ownerWindow) {
  m_nCoInit = 1;
  m_pLock = std::make_unique<KCGenCriticalSection>();
  m_plugin->LoadSettings(KACPlgUtils::MakePluginPath(m_pluginPath, m_clsid));
}

// The base's destructor would stop the worker only after this part is gone, while the worker
// may still be inside AddData: a worker that PostStop did not end is stopped here.
KACPlgExternalDataGeneratorThread::~KACPlgExternalDataGeneratorThread() {
  if (IsAlive() != 0) {
    try {
      std::uint32_t exitCode = 0;
      KCGenThread::Stop(&exitCode, kInfinite);
    } catch (KCGenThreadException* error) {
      delete error;
    }
  }
  m_channelTable.reset();
  m_pLock.reset();
  m_dataFiles.clear();
  m_lastSampleTimes.clear();
}

bool KACPlgExternalDataGeneratorThread::New() {
  return m_plugin->SetMode(true) && m_plugin->Notify(Plg::eNotifyNew);
}

bool KACPlgExternalDataGeneratorThread::PreStart() {
  if (!m_plugin->Notify(Plg::eNotifyPreStart)) return false;
  CreatePhysfiles();
  m_nAcquisitionState.store(eStatePrepared);
  try {
    KCGenThread::Start();
  } catch (KCGenThreadException* error) {
    delete error;
    return false;
  }
  return true;
}

bool KACPlgExternalDataGeneratorThread::Start(const KCGenTime& time) {
  const bool started = m_plugin->Notify(Plg::eNotifyStart) && m_plugin->Start(time);
  std::vector<Plg::KACPlgChannelInfo> channels;
  m_plugin->GetChannels(&channels);
  KCGenAutoLock lock(m_pLock.get());
  if (m_bFilesSaved.load()) return false;  // given up while it started
  PrepareDataFiles(time, channels);
  m_nAcquisitionState.store(eStateAcquiring);
  return started;
}

bool KACPlgExternalDataGeneratorThread::PostStart() {
  return m_plugin->Notify(Plg::eNotifyPostStart);
}

bool KACPlgExternalDataGeneratorThread::PreStop() { return m_plugin->Notify(Plg::eNotifyPreStop); }

// A plug-in that refuses the stop notification is stopped all the same.
bool KACPlgExternalDataGeneratorThread::Stop(const KCGenTime& time) {
  const bool notified = m_plugin->Notify(Plg::eNotifyStop);
  const bool stopped = m_plugin->Stop(time);
  KCGenAutoLock lock(m_pLock.get());
  m_nAcquisitionState.store(eStateStopped);
  return notified && stopped;
}

bool KACPlgExternalDataGeneratorThread::PostStop() {
  bool result = true;
  if (IsAlive() != 0) {
    result = m_plugin->Notify(Plg::eNotifyPostStop);
    try {
      std::uint32_t exitCode = 0;
      KCGenThread::Stop(&exitCode, kInfinite);
    } catch (KCGenThreadException* error) {
      delete error;
      result = false;
    }
  }
  Reset();
  return result;
}

bool KACPlgExternalDataGeneratorThread::PreClose() {
  return m_plugin->Notify(Plg::eNotifyPreClose);
}

bool KACPlgExternalDataGeneratorThread::Close() { return m_plugin->Notify(Plg::eNotifyClose); }

bool KACPlgExternalDataGeneratorThread::ShowPluginWindow(bool show) {
  if (!m_plugin->IsValid()) return false;
  return m_plugin->Notify(show ? Plg::eNotifyShowWindow : Plg::eNotifyHideWindow);
}

void KACPlgExternalDataGeneratorThread::GetChannelInfo(
    std::vector<Plg::KACPlgChannelInfo>* channels) const {
  m_plugin->GetChannels(channels);
}

void KACPlgExternalDataGeneratorThread::GetPhysFiles(
    std::vector<std::shared_ptr<KCPhyPhysfile>>* files) const {
  for (const auto& [channelId, file] : m_dataFiles) files->push_back(file);
}

const std::u16string KACPlgExternalDataGeneratorThread::GetPluginName() const {
  return m_pluginName;
}

const KCGenGUID KACPlgExternalDataGeneratorThread::GetpluginClsid() const { return m_clsid; }

bool KACPlgExternalDataGeneratorThread::IsRunning() const { return IsAlive() != 0; }

bool KACPlgExternalDataGeneratorThread::IsTransferComplete() const {
  return m_bTransferComplete.load();
}

void KACPlgExternalDataGeneratorThread::GetChannelFigures(
    std::vector<KACPlgFileFigures>* figures) const {
  KCGenAutoLock lock(m_pLock.get());
  for (const auto& [channelId, file] : m_dataFiles) {
    figures->push_back({file->GetPath(), m_figures.at(channelId)});
  }
}

std::map<std::int32_t, std::int64_t> KACPlgExternalDataGeneratorThread::GetDroppedSamples() const {
  KCGenAutoLock lock(m_pLock.get());
  return m_droppedSamples;
}

void KACPlgExternalDataGeneratorThread::EndAt(const KCGenTimeDiff& length) {
  m_nEndUs.store(length.GetMicroseconds());
}

std::uint64_t KACPlgExternalDataGeneratorThread::GetRefusedReplies() const {
  return m_plugin->GetRefusedReplies();
}

void KACPlgExternalDataGeneratorThread::SaveDataFiles() {
  if (m_bFilesSaved.load()) return;
  KCGenAutoLock lock(m_pLock.get());
  // The test under the lock decides: the worker and the finishing thread may both get here.
  if (m_bFilesSaved.exchange(true)) return;
  for (const auto& [channelId, file] : m_dataFiles) {
    double interval = 0.0;
    file->GetSampleInterval(&interval);
    // An unusable interval gives no duration: the end time is the start time.
    const KCGenTimeDiff duration = Duration(file->GetNrOfSamplesCreateMode(), interval);
    file->SetEndDateTime(file->GetStartDateTime() + duration);
    file->CloseRawDataFilling();
    file->SaveToFile();
  }
}

void KACPlgExternalDataGeneratorThread::GiveUpFiles() {
  KCGenAutoLock lock(m_pLock.get());
  const std::int32_t state = m_nAcquisitionState.load();
  if (state != eStateAcquiring && state != eStateStopped) {
    m_bFilesSaved.store(true);  // nothing readied: nothing to save
    return;
  }
  SaveDataFiles();
}

std::uint32_t KACPlgExternalDataGeneratorThread::ThreadHandler() {
  for (;;) {
    std::uint32_t code = 0;
    WaitForNotification(&code, m_nPollIntervalMs.load());
    if (code == eNotificationTimeout) {
      OnTick();
    } else if (AnswerRunOrEnd(code)) {
      return 0;
    }
  }
}

void KACPlgExternalDataGeneratorThread::OnTick() {
  const std::int32_t state = m_nAcquisitionState.load();
  if (state == eStateAcquiring) {
    AddData();
    return;
  }
  if (state != eStateStopped || m_bFilesSaved.load()) return;
  if (!m_bTransferComplete.load()) {
    AddData();
    if (!m_bTransferComplete.load()) return;
  }
  SaveDataFiles();
}

void KACPlgExternalDataGeneratorThread::CreatePhysfiles() {
  {
    KCGenAutoLock lock(m_pLock.get());
    m_channelTable.reset();  // it points at the files that may be replaced now
  }
  std::vector<Plg::KACPlgChannelInfo> channels;
  m_plugin->GetChannels(&channels);
  // A channel listed again later would only have its file replaced; skipping it keeps the
  // later channel's file under the plain name instead of a numbered one.
  std::map<std::int32_t, std::size_t> lastIndex;
  for (std::size_t i = 0; i < channels.size(); ++i) lastIndex[channels[i].channelId] = i;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Plg::KACPlgChannelInfo& channel = channels[i];
    if (lastIndex[channel.channelId] != i) continue;
    auto file = std::make_shared<KCPhyPhysfile>(
        std::filesystem::path(MakeDataFilePath(channel.channelId)), Phy::eFileModeCreate);
    file->SetSampleRate(channel.sampleRate);
    file->SetField(KCPhyPhysfile::eFieldFirstText, channel.firstText);
    file->SetField(KCPhyPhysfile::eFieldSecondText, channel.secondText);
    file->SetField(KCPhyPhysfile::eFieldThirdText, channel.thirdText);
    m_dataFiles[channel.channelId] = std::move(file);
    m_figures[channel.channelId] = std::make_shared<KACPlgChannelFigures>();
  }
}

std::u16string KACPlgExternalDataGeneratorThread::MakeDataFilePath(std::int32_t channelId) const {
  std::u16string channel;
  kstringutil::format(channel, u" c%d", channelId);
  channel = KCGenFileUtils::AddNameExtension(channel, u"pbi");
  // Corrected before the folder is joined, so the folder's separators stay.
  const std::u16string name = KCGenFileUtils::MakeFileNameCorrect(m_pluginName + channel, u'_');
  return KCGenFileUtils::MakeFileName(
      KCGenFileUtils::MakeNamePath(m_dataFolder, FitKeepingTail(name, channel.size())), false,
      nullptr, 1);
}

void KACPlgExternalDataGeneratorThread::PrepareDataFiles(
    const KCGenTime& start, const std::vector<Plg::KACPlgChannelInfo>& channels) {
  m_channelTable.reset();  // its last times go back to the map, which Start adds to
  m_recordingStart = start;
  m_startedAt = std::chrono::steady_clock::now();
  for (const auto& [channelId, file] : m_dataFiles) {
    file->SetStartDateTime(start);
    file->PrepareRawDataFilling(
        true, BufferSamples(file->GetSampleRate(), m_nPollIntervalMs.load(), m_dataFiles.size()));
  }
  for (const Plg::KACPlgChannelInfo& channel : channels) {
    m_lastSampleTimes.try_emplace(channel.channelId, 0);
  }
}

// A fetch without records changes no file, so it returns at once.
void KACPlgExternalDataGeneratorThread::AddData() {
  bool complete = false;
  const bool fetched = m_plugin->ReadData(
      [this](std::span<const KACPlgDataRecord> records) { StoreRecords(records); }, &complete);
  if (!fetched) return;
  KCGenAutoLock lock(m_pLock.get());
  m_bTransferComplete.store(complete);
}

// The records are read where the plug-in put them, each once into a copy, so that the checks
// and the store of a sample see the same values.
void KACPlgExternalDataGeneratorThread::StoreRecords(std::span<const KACPlgDataRecord> records) {
  KCGenAutoLock lock(m_pLock.get());
  if (m_channelTable == nullptr) {
    m_channelTable = std::make_unique<ChannelTable>(m_dataFiles, m_figures, &m_lastSampleTimes);
  }
  const std::int64_t elapsed = ElapsedSinceStart();
  const std::int64_t latestTime = LatestPossibleTime(elapsed);
  const std::int64_t endTime = m_nEndUs.load();
  m_channelTable->OpenBuffers(latestTime);
  for (const KACPlgDataRecord& record : records) {
    const KACPlgDataRecord sample = record;
    if (ChannelCursor* cursor = m_channelTable->Find(sample.channelId)) {
      StoreSample(cursor, sample, latestTime, endTime);
    }
  }
  m_channelTable->CommitBuffers(&m_droppedSamples, elapsed);
  // What a crash of the host can lose ends here. A file that failed to write takes no more;
  // the others go on.
  for (const auto& [channelId, file] : m_dataFiles) file->Flush();
}

std::int64_t KACPlgExternalDataGeneratorThread::ElapsedSinceStart() const {
  const std::int64_t byWallClock = (KCGenTime::Now() - m_recordingStart).GetMicroseconds();
  const std::int64_t bySteadyClock = std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - m_startedAt)
                                         .count();
  return std::max(byWallClock, bySteadyClock);
}

std::int64_t KACPlgExternalDataGeneratorThread::LatestPossibleTime(std::int64_t elapsed) {
  const std::int64_t slack = kClockSlackMicroseconds + elapsed / kClockDriftDivisor;
  return elapsed > std::numeric_limits<std::int64_t>::max() - slack
             ? std::numeric_limits<std::int64_t>::max()
             : elapsed + slack;
}

void KACPlgExternalDataGeneratorThread::Reset() {
  {
    KCGenAutoLock lock(m_pLock.get());
    m_channelTable.reset();
  }
  m_dataFiles.clear();
  m_figures.clear();
  m_lastSampleTimes.clear();
  m_nAcquisitionState.store(eStateIdle);
}
