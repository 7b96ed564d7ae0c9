// A plug-in server with two classes, built against the installed SDK alone: an event generator
// that marks every quarter second of a recording inside one state, and a data generator whose
// one channel counts at 10 samples per second. Neither has settings, so both are always ready.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "com/plugin_interfaces.h"

// What the server exports; everything else stays hidden.
#define MINIMAL_EXPORT extern "C" LUM_SYMBOL_EXPORT

namespace {

// {95ECA643-18E3-41EF-89EF-362F974B70BE}
constexpr CLSID CLSID_MinimalEvents = {
    0x95ECA643, 0x18E3, 0x41EF, {0x89, 0xEF, 0x36, 0x2F, 0x97, 0x4B, 0x70, 0xBE}};
// {A4FC5577-F94E-4869-83A3-98B741FAAFF1}
constexpr CLSID CLSID_MinimalSignal = {
    0xA4FC5577, 0xF94E, 0x4869, {0x83, 0xA3, 0x98, 0xB7, 0x41, 0xFA, 0xAF, 0xF1}};

constexpr std::int64_t kTickInterval = 250000;  // microseconds between two point events
constexpr LONG kChannelId = 1;
constexpr double kSampleRate = 10.0;              // samples per second
constexpr std::int64_t kSampleInterval = 100000;  // microseconds, 1 / kSampleRate

template <std::size_t N>
void CopyText(WCHAR (&target)[N], std::u16string_view text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::copy_n(text.data(), length, target);
  target[length] = u'\0';
}

// An array for the host: from the task allocator, zeroed, or null when count is 0.
template <typename Record>
Record* AllocateRecords(std::size_t count) {
  if (count == 0) return nullptr;
  void* block = CoTaskMemAlloc(count * sizeof(Record));
  if (block != nullptr) std::memset(block, 0, count * sizeof(Record));
  return static_cast<Record*>(block);
}

// Times of a recording: microseconds since the instant that Start was given. The host takes
// that instant once for all its plug-ins, so it lies a little before this plug-in's Start call.
class RecordingClock {
 public:
  void Start(const tagKCIdtDateTime& start) {
    using namespace std::chrono;
    const auto sinceStart =
        system_clock::now().time_since_epoch() - microseconds(start.microsecondsSince1970);
    startedAt_ = steady_clock::now() - std::max(duration_cast<steady_clock::duration>(sinceStart),
                                                steady_clock::duration::zero());
    startSince1970_ = start.microsecondsSince1970;
  }

  std::int64_t Now() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now() - startedAt_).count();
  }

  std::int64_t TimeOf(const tagKCIdtDateTime& instant) const {
    return std::max<std::int64_t>(0, instant.microsecondsSince1970 - startSince1970_);
  }

 private:
  std::chrono::steady_clock::time_point startedAt_{};
  std::int64_t startSince1970_ = 0;
};

// IUnknown for an object that gives Interface, known as kIid. Objects are made with new and
// start with one reference, which the maker hands on or releases.
template <typename Interface, IID kIid>
class Counted : public Interface {
 public:
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (!(riid == IID_IUnknown) && !(riid == kIid)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Counted() = default;
  virtual ~Counted() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// Hands a newly made object out as riid and drops the maker's reference.
HRESULT HandOut(IUnknown* made, REFIID riid, void** object) {
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(riid, object);
  made->Release();
  return hr;
}

// The lifecycle that both classes share. The host calls it on its own thread and polls on a
// worker thread, so what both touch is guarded by mutex_.
template <typename Interface, IID kIid>
class Generator : public Counted<Interface, kIid> {
 public:
  HRESULT GetInfo(KACPlgDescription* description) override {
    if (description == nullptr) return E_POINTER;
    CopyText(description->displayName, displayName_);
    CopyText(description->company, u"Example");
    CopyText(description->copyright, u"Public domain");
    CopyText(description->version, u"1.0");
    return S_OK;
  }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT GetStatus(LONG* status) override {
    if (status == nullptr) return E_POINTER;
    *status = kPlgStatusReady;
    return S_OK;
  }
  HRESULT SetMode(LONG mode) override {
    return mode == kPlgModeConfigure || mode == kPlgModeRecord ? S_OK : E_INVALIDARG;
  }
  HRESULT LoadSettings(LPCWSTR folder) override { return folder ? S_OK : E_POINTER; }
  HRESULT SaveSettings(LPCWSTR folder) override { return folder ? S_OK : E_POINTER; }
  // Nothing to set: the dialog counts as cancelled.
  HRESULT ShowSettingsDialog(boolean) override { return E_NOTIMPL; }
  HRESULT Notify(LONG) override { return S_OK; }
  HRESULT Start(tagKCIdtDateTime start) override {
    std::lock_guard lock(mutex_);
    clock_.Start(start);
    started_ = true;
    stopped_ = false;
    OnStart();
    return S_OK;
  }
  HRESULT Stop(tagKCIdtDateTime stop) override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopTime_ = started_ ? clock_.TimeOf(stop) : -1;
    return S_OK;
  }

 protected:
  explicit Generator(std::u16string_view displayName) : displayName_(displayName) {}

  // [under mutex_, host thread] A new recording begins.
  virtual void OnStart() = 0;

  // [under mutex_] The recording time up to which there is something to deliver: now while
  // recording, the stop once stopped; -1 before any start.
  std::int64_t DeliverableUntil() const {
    if (stopped_) return stopTime_;
    return started_ ? clock_.Now() : -1;
  }
  bool Stopped() const { return stopped_; }  // [under mutex_]

  std::mutex mutex_;

 private:
  const std::u16string_view displayName_;
  RecordingClock clock_;        // (mutex_)
  bool started_ = false;        // (mutex_)
  bool stopped_ = false;        // (mutex_)
  std::int64_t stopTime_ = -1;  // (mutex_)
};

struct DueEvent {
  LONG type;
  std::int64_t time;
  std::u16string_view name;
};

// The state "Recording" from 0 to the stop, and a point "Quarter" every quarter second in it.
class MinimalEvents final : public Generator<IExternalEventGenerator, IID_IExternalEventGenerator> {
 public:
  MinimalEvents() : Generator(u"Minimal Events") {}

  HRESULT GetEvents(LONG* count, KACPlgEventRecord** events, boolean* complete) override {
    if (count == nullptr || events == nullptr || complete == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    const std::vector<DueEvent> due = Due(DeliverableUntil());
    KACPlgEventRecord* records = AllocateRecords<KACPlgEventRecord>(due.size());
    if (!due.empty() && records == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < due.size(); ++i) {
      records[i].type = due[i].type;
      records[i].time = due[i].time;
      CopyText(records[i].firstName, due[i].name);
    }
    // Only what the host received counts as delivered.
    for (const DueEvent& event : due) {
      if (event.type == kEventStateStart) stateOpened_ = true;
      if (event.type == kEventStateEnd) stateClosed_ = true;
      if (event.type == kEventPoint) ++nextTick_;
    }
    *count = static_cast<LONG>(due.size());
    *events = records;
    *complete = Stopped() && (stateClosed_ || !stateOpened_) ? 1 : 0;
    return S_OK;
  }

 private:
  // The event types of KACPlgEventRecord.
  static constexpr LONG kEventPoint = 0;
  static constexpr LONG kEventStateStart = 1;
  static constexpr LONG kEventStateEnd = 2;

  void OnStart() override {
    stateOpened_ = false;
    stateClosed_ = false;
    nextTick_ = 1;
  }

  // [under mutex_] What is due up to the recording time until, in time order.
  std::vector<DueEvent> Due(std::int64_t until) const {
    std::vector<DueEvent> due;
    if (until < 0) return due;
    if (!stateOpened_) due.push_back({kEventStateStart, 0, u"Recording"});
    for (std::int64_t tick = nextTick_; tick * kTickInterval <= until; ++tick) {
      due.push_back({kEventPoint, tick * kTickInterval, u"Quarter"});
    }
    if (Stopped() && !stateClosed_) due.push_back({kEventStateEnd, until, u"Recording"});
    return due;
  }

  bool stateOpened_ = false;   // (mutex_)
  bool stateClosed_ = false;   // (mutex_)
  std::int64_t nextTick_ = 1;  // (mutex_)
};

// One channel "Counter" whose sample k, at k / 10 s, has the value k.
class MinimalSignal final : public Generator<IExternalDataGenerator, IID_IExternalDataGenerator> {
 public:
  MinimalSignal() : Generator(u"Minimal Signal") {}

  HRESULT GetChannels(LONG* count, KACPlgChannelRecord** channels) override {
    if (count == nullptr || channels == nullptr) return E_POINTER;
    KACPlgChannelRecord* record = AllocateRecords<KACPlgChannelRecord>(1);
    if (record == nullptr) return E_OUTOFMEMORY;
    record->channelId = kChannelId;
    record->sampleRate = kSampleRate;
    CopyText(record->firstText, u"Counter");  // label
    CopyText(record->secondText, u"count");   // unit
    *count = 1;
    *channels = record;
    return S_OK;
  }

  HRESULT GetData(LONG* count, KACPlgDataRecord** data, boolean* complete) override {
    if (count == nullptr || data == nullptr || complete == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    const std::int64_t until = DeliverableUntil();
    const std::int64_t end = until < 0 ? nextSample_ : until / kSampleInterval + 1;
    const auto due = static_cast<std::size_t>(std::max<std::int64_t>(0, end - nextSample_));
    KACPlgDataRecord* records = AllocateRecords<KACPlgDataRecord>(due);
    if (due > 0 && records == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < due; ++i) {
      const std::int64_t sample = nextSample_ + static_cast<std::int64_t>(i);
      records[i] = {kChannelId, sample * kSampleInterval, static_cast<double>(sample)};
    }
    nextSample_ += static_cast<std::int64_t>(due);
    *count = static_cast<LONG>(due);
    *data = records;
    *complete = Stopped() ? 1 : 0;
    return S_OK;
  }

 private:
  void OnStart() override { nextSample_ = 0; }

  std::int64_t nextSample_ = 0;  // (mutex_)
};

// Makes the objects of one class. The server stays loaded until the process ends, so there is
// nothing to keep loaded.
template <typename Object>
class Factory final : public Counted<IClassFactory, kIidClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return HandOut(new (std::nothrow) Object, riid, object);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

struct ClassRegistration {
  const CLSID& clsid;
  const char16_t* className;
  const char16_t* progId;
  const char16_t* versionIndependentProgId;
  const CATID& category;
  const char16_t* categoryName;
};

constexpr ClassRegistration kClasses[] = {
    {CLSID_MinimalEvents, u"Minimal Events", u"Minimal.Events.1", u"Minimal.Events",
     CATID_LumExternalEventGenerators, kLumEventGeneratorCategoryName},
    {CLSID_MinimalSignal, u"Minimal Signal", u"Minimal.Signal.1", u"Minimal.Signal",
     CATID_LumExternalDataGenerators, kLumDataGeneratorCategoryName},
};

}  // namespace

MINIMAL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IUnknown* factory = nullptr;
  if (clsid == CLSID_MinimalEvents) {
    factory = new (std::nothrow) Factory<MinimalEvents>;
  } else if (clsid == CLSID_MinimalSignal) {
    factory = new (std::nothrow) Factory<MinimalSignal>;
  } else {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return HandOut(factory, riid, object);
}

MINIMAL_EXPORT HRESULT DllRegisterServer() {
  for (const ClassRegistration& entry : kClasses) {
    HRESULT hr = CoRegisterCategory(entry.category, entry.categoryName);
    // A null server path names the server that is being registered.
    if (SUCCEEDED(hr)) {
      hr = CoRegisterClassServer(entry.clsid, entry.className, entry.progId,
                                 entry.versionIndependentProgId, nullptr);
    }
    if (SUCCEEDED(hr)) hr = CoRegisterClassImplCategory(entry.clsid, entry.category);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

MINIMAL_EXPORT HRESULT DllUnregisterServer() {
  HRESULT result = S_OK;
  for (const ClassRegistration& entry : kClasses) {
    if (const HRESULT hr = CoUnregisterClassServer(entry.clsid); FAILED(hr)) result = hr;
  }
  return result;
}
