// A high-density probe for the benchmarks: 384 channels at 30 kHz, 11.5 M samples/s, as a
// real in-process server (lib/libprobe_server.so). $LUM_PROBE_CHANNELS (1 to 4096) and
// $LUM_PROBE_RATE (Hz, up to 100 kHz) set other shapes. $LUM_PROBE_BURST unset: GetData
// delivers what is due by the wall clock since Start, as the device would; set to N: every
// GetData delivers the next N samples of each channel at once, to measure the host's rate.
// $LUM_PROBE_CPU_FILE: the CPU seconds spent in GetData so far, the probe's own generation,
// are written there whenever GetData reports the transfer complete.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "com/plugin_interfaces.h"
#include "platform/com_api.h"
#include "plugins/common/single_class_factory.h"

// Keeps the entry points visible to the host's symbol lookup even if the library is built with
// hidden visibility.
#define LUM_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// {7E57B384-0000-4000-8000-000000000000}
constexpr CLSID kClsid = {0x7E57B384, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
using Clock = std::chrono::steady_clock;

// The environment's value for name when it is a number within [low, high], else fallback.
double Setting(const char* name, double fallback, double low, double high) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && *end == '\0' && value >= low && value <= high ? value : fallback;
}

const std::int32_t kChannels =
    static_cast<std::int32_t>(Setting("LUM_PROBE_CHANNELS", 384, 1, 4096));
const double kRate = Setting("LUM_PROBE_RATE", 30000.0, 1, 100000);

// The target must hold kPlgTextLength units; longer text is cut so that the terminator fits.
void CopyText(char16_t* to, const char16_t* text) {
  std::size_t i = 0;
  for (; text[i] != u'\0' && i + 1 < kPlgTextLength; ++i) to[i] = text[i];
  to[i] = u'\0';
}

// Zero selects the wall clock. That is the result for an unset variable, a negative number and
// text without leading digits. Due calls this at each poll, so the variable is read anew each
// time.
std::int64_t Burst() {
  const char* burst = std::getenv("LUM_PROBE_BURST");
  return burst != nullptr ? std::max<std::int64_t>(0, std::atoll(burst)) : 0;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class Probe final : public IExternalDataGenerator {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(riid == IID_IUnknown || riid == IID_IExternalDataGenerator)) return E_NOINTERFACE;
    *object = static_cast<IExternalDataGenerator*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The object may be gone after the delete, so the count is returned from a local.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetInfo(KACPlgDescription* description) override {
    if (description == nullptr) return E_POINTER;
    CopyText(description->displayName, u"Probe 384");
    CopyText(description->version, u"1.0");
    return S_OK;
  }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT GetStatus(std::int32_t* status) override {
    if (status == nullptr) return E_POINTER;
    *status = kPlgStatusReady;
    return S_OK;
  }
  HRESULT SetMode(std::int32_t) override { return S_OK; }
  HRESULT LoadSettings(const char16_t*) override { return S_OK; }
  HRESULT SaveSettings(const char16_t*) override { return S_OK; }
  HRESULT ShowSettingsDialog(boolean) override { return S_OK; }
  HRESULT Notify(std::int32_t) override { return S_OK; }
  HRESULT Start(tagKCIdtDateTime) override {
    std::lock_guard lock(mutex_);
    // A steady clock, so setting the system time during a recording does not change what is due.
    start_ = Clock::now();
    recording_ = true;
    stopped_ = false;
    delivered_ = 0;
    return S_OK;
  }
  HRESULT Stop(tagKCIdtDateTime) override {
    std::lock_guard lock(mutex_);
    // Freezes the end of the recording: polls after Stop still deliver what was due up to this
    // moment.
    stop_ = Clock::now();
    recording_ = false;
    stopped_ = true;
    return S_OK;
  }

  HRESULT GetChannels(std::int32_t* count, KACPlgChannelRecord** channels) override {
    if (count == nullptr || channels == nullptr) return E_POINTER;
    *count = 0;
    *channels = nullptr;
    auto* block =
        static_cast<KACPlgChannelRecord*>(CoTaskMemAlloc(kChannels * sizeof(KACPlgChannelRecord)));
    if (block == nullptr) return E_OUTOFMEMORY;
    for (std::int32_t i = 0; i < kChannels; ++i) {
      block[i] = {};
      block[i].channelId = i + 1;
      block[i].sampleRate = kRate;
      // The letters repeat after 26 channels: ids 1 and 27 are both "Probe A", so the id is what
      // tells channels apart.
      CopyText(block[i].firstText, (u"Probe " + std::u16string(1, u'A' + i % 26)).c_str());
      CopyText(block[i].secondText, u"uV");
    }
    *count = kChannels;
    *channels = block;
    return S_OK;
  }

  HRESULT GetData(std::int32_t* count, KACPlgDataRecord** data, boolean* complete) override {
    const double entered = ThreadCpuSeconds();
    const HRESULT result = Generate(count, data, complete);
    std::lock_guard lock(mutex_);
    cpuSeconds_ += ThreadCpuSeconds() - entered;
    if (result == S_OK && *complete != 0) ReportCpu();
    return result;
  }

 private:
  HRESULT Generate(std::int32_t* count, KACPlgDataRecord** data, boolean* complete) {
    if (count == nullptr || data == nullptr || complete == nullptr) return E_POINTER;
    *count = 0;
    *data = nullptr;
    *complete = 0;
    std::lock_guard lock(mutex_);
    if (!recording_ && !stopped_) return S_OK;
    const std::int64_t due = Due();
    const std::int64_t from = delivered_;
    if (due <= from) {
      *complete = stopped_ ? 1 : 0;
      return S_OK;
    }
    const std::int64_t samples = (due - from) * kChannels;
    auto* block =
        static_cast<KACPlgDataRecord*>(CoTaskMemAlloc(samples * sizeof(KACPlgDataRecord)));
    if (block == nullptr) return E_OUTOFMEMORY;
    KACPlgDataRecord* next = block;
    for (std::int64_t n = from; n < due; ++n) {
      const auto time = static_cast<std::int64_t>(n * 1e6 / kRate);
      for (std::int32_t channel = 1; channel <= kChannels; ++channel) {
        *next++ = {channel, time, static_cast<double>((n + channel) % 1000) * 0.001};
      }
    }
    delivered_ = due;
    *count = static_cast<std::int32_t>(samples);
    *data = block;
    return S_OK;
  }

  // [lock held]
  void ReportCpu() const {
    const char* file = std::getenv("LUM_PROBE_CPU_FILE");
    if (file != nullptr) std::ofstream(file) << cpuSeconds_ << "\n";
  }

  // [lock held] The number of samples per channel that should have been delivered by now.
  std::int64_t Due() const {
    // Bursts apply while recording; the amount due is then ahead of delivered_ at every poll.
    // After Stop the clock decides again.
    if (const std::int64_t burst = Burst(); burst > 0 && recording_) return delivered_ + burst;
    const auto until = recording_ ? Clock::now() : stop_;
    // Half a second gives 15000. The fraction is cut off, so a sample counts once its full period
    // has passed.
    return static_cast<std::int64_t>(std::chrono::duration<double>(until - start_).count() * kRate);
  }

  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  Clock::time_point start_;     // (lock)
  Clock::time_point stop_;      // (lock)
  bool recording_ = false;      // (lock)
  bool stopped_ = false;        // (lock)
  std::int64_t delivered_ = 0;  // (lock) samples of each channel so far
  double cpuSeconds_ = 0;       // (lock) spent in GetData
};

}  // namespace

LUM_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return test_server::GetSingleClassObject<Probe>(kClsid, clsid, riid, object);
}

LUM_SERVER_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr =
      CoRegisterClassServer(kClsid, u"Probe 384", u"Tests.Probe384.1", u"Tests.Probe384", nullptr);
  // The category is registered before the class is put into it. A step runs if the one before it
  // succeeded, and the first failure is what the caller gets.
  if (SUCCEEDED(hr))
    hr = CoRegisterCategory(CATID_LumExternalDataGenerators, kLumDataGeneratorCategoryName);
  if (SUCCEEDED(hr)) hr = CoRegisterClassImplCategory(kClsid, CATID_LumExternalDataGenerators);
  return hr;
}

LUM_SERVER_EXPORT HRESULT DllUnregisterServer() { return CoUnregisterClassServer(kClsid); }
