// A data generator written the way a plug-in author on Windows writes one: the SDK's types and
// macros, its own class factory, and a DllRegisterServer that writes the registry with the
// Win32 API and the categories with ICatRegister, with nothing of this project's platform
// layer. It proves that such a server builds against the contract and that the host finds,
// creates and records with what it registered. One channel counts at 100 samples per second.
#include <comcat.h>
#include <objbase.h>
#include <olectl.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>

#include "com/plugin_interfaces.h"

namespace {

// {6D0C2E1B-4F7A-4B8E-9C3D-2A5B7E9F1C40}
const CLSID CLSID_WindowsSdkSignal = {
    0x6D0C2E1B, 0x4F7A, 0x4B8E, {0x9C, 0x3D, 0x2A, 0x5B, 0x7E, 0x9F, 0x1C, 0x40}};
// Must spell the same identity as CLSID_WindowsSdkSignal, and DllUnregisterServer repeats it in a
// key path. Change all three together, or the registry will point to a class that
// DllGetClassObject refuses.
const wchar_t kClsidText[] = L"{6D0C2E1B-4F7A-4B8E-9C3D-2A5B7E9F1C40}";
const wchar_t kClassName[] = L"Windows SDK Signal";
// Outside ASCII and outside any one ANSI code page, as the names of its files will be.
const wchar_t kDisplayName[] = L"Windows SDK Signal \u00e9\u4e2d";
const wchar_t kProgId[] = L"TestSdk.Signal.1";
const wchar_t kIndependentProgId[] = L"TestSdk.Signal";

constexpr LONG kChannelId = 1;
constexpr double kSampleRate = 100.0;
// One second divided by kSampleRate: 1000000 / 100. Change the two together, since the host is
// told the rate while GetData computes times from the interval.
constexpr LONGLONG kSampleInterval = 10000;  // microseconds

// Set by DllMain on process attach and needed by DllRegisterServer to find the path of this very
// DLL.
HMODULE g_module = nullptr;
// Live Signal objects, counted by constructor and destructor. Together with g_locks it decides
// whether the DLL may be unloaded.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};

// The steady clock keeps sample times from jumping when the system time is changed.
LONGLONG MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Lives by its reference count: it is born with one reference, and the private destructor leaves
// Release as the way to destroy it. The mutex guards start_, delivered_ and end_, which Start,
// Stop and GetData share and the host may use from different threads.
class Signal final : public IExternalDataGenerator {
 public:
  Signal() { ++g_objects; }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IExternalDataGenerator)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IExternalDataGenerator*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++references_); }
  STDMETHODIMP_(ULONG) Release() override {
    // Kept in a local because the member no longer exists after delete this.
    const LONG left = --references_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  STDMETHODIMP GetInfo(KACPlgDescription* description) override {
    if (description == nullptr) return E_POINTER;
    lstrcpynW(description->displayName, kDisplayName, kPlgTextLength);
    lstrcpynW(description->company, L"LUMPlugin tests", kPlgTextLength);
    lstrcpynW(description->copyright, L"none", kPlgTextLength);
    lstrcpynW(description->version, L"1.0", kPlgTextLength);
    return S_OK;
  }
  STDMETHODIMP Reserved() override { return E_NOTIMPL; }
  STDMETHODIMP GetStatus(LONG* status) override {
    if (status == nullptr) return E_POINTER;
    *status = kPlgStatusReady;
    return S_OK;
  }
  STDMETHODIMP SetMode(LONG) override { return S_OK; }
  STDMETHODIMP LoadSettings(LPCWSTR) override { return S_OK; }
  STDMETHODIMP SaveSettings(LPCWSTR) override { return S_OK; }
  STDMETHODIMP ShowSettingsDialog(boolean) override { return S_OK; }
  STDMETHODIMP Notify(LONG) override { return S_OK; }
  // The host's time is ignored; recording time counts from the moment of this call. Resetting
  // delivered_ and end_ lets the same object record again from sample 0.
  STDMETHODIMP Start(tagKCIdtDateTime) override {
    std::lock_guard lock(mutex_);
    start_ = std::chrono::steady_clock::now();
    delivered_ = 0;
    end_ = -1;
    return S_OK;
  }
  STDMETHODIMP Stop(tagKCIdtDateTime) override {
    std::lock_guard lock(mutex_);
    // Stores the elapsed time at the call, not the time passed in. Without a Start it is measured
    // from construction, as start_ is initialised there.
    end_ = MicrosecondsSince(start_);
    return S_OK;
  }

  STDMETHODIMP GetChannels(LONG* count, KACPlgChannelRecord** channels) override {
    if (count == nullptr || channels == nullptr) return E_POINTER;
    // Memory handed over through COM comes from the task allocator, because the caller frees it
    // with CoTaskMemFree.
    auto* channel = static_cast<KACPlgChannelRecord*>(CoTaskMemAlloc(sizeof(KACPlgChannelRecord)));
    if (channel == nullptr) return E_OUTOFMEMORY;
    // lstrcpynW writes no further than the terminator, so the rest of each text would otherwise
    // hold stray memory.
    ZeroMemory(channel, sizeof *channel);
    channel->channelId = kChannelId;
    channel->sampleRate = kSampleRate;
    lstrcpynW(channel->firstText, L"Count", kPlgTextLength);
    lstrcpynW(channel->secondText, L"1", kPlgTextLength);
    lstrcpynW(channel->thirdText, L"Windows SDK", kPlgTextLength);
    *count = 1;
    *channels = channel;
    return S_OK;
  }

  // The samples due since the last call; complete once every sample before the stop is out.
  STDMETHODIMP GetData(LONG* count, KACPlgDataRecord** data, boolean* complete) override {
    if (count == nullptr || data == nullptr || complete == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Once stopped, the end stays fixed, so later polls deliver what is left and then nothing
    // more.
    const LONGLONG until = end_ >= 0 ? end_ : MicrosecondsSince(start_);
    // The + 1 counts sample 0, which is due at time 0. With until at 25000 and nothing delivered,
    // 2 + 1 gives samples 0, 1 and 2; at 41000 the next call gives 4 + 1 - 3 = 2 more.
    const LONGLONG due = until / kSampleInterval + 1 - delivered_;
    *count = 0;
    *data = nullptr;
    *complete = end_ >= 0;
    // The outputs are already set, so a poll after the stop with nothing due still reports
    // completion.
    if (due <= 0) return S_OK;
    auto* samples = static_cast<KACPlgDataRecord*>(CoTaskMemAlloc(due * sizeof(KACPlgDataRecord)));
    if (samples == nullptr) return E_OUTOFMEMORY;
    // delivered_ is the running sample number and supplies both time and value, which keeps the
    // count unbroken across calls. It advances only after the allocation succeeded, so a failed
    // call skips no samples.
    for (LONGLONG i = 0; i < due; ++i, ++delivered_) {
      samples[i] = {kChannelId, delivered_ * kSampleInterval, static_cast<double>(delivered_)};
    }
    *count = static_cast<LONG>(due);
    *data = samples;
    return S_OK;
  }

 private:
  ~Signal() { --g_objects; }

  // The first reference belongs to whoever created the object; CreateInstance gives it up.
  std::atomic<LONG> references_{1};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  LONGLONG delivered_ = 0;
  LONGLONG end_ = -1;  // microseconds of the stop, -1 while recording
};

class Factory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The one factory is static: its count is the server's lock.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++g_locks); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--g_locks); }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The nothrow form turns lack of memory into an HRESULT; an exception must not cross a COM
    // interface.
    auto* signal = new (std::nothrow) Signal;
    if (signal == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = signal->QueryInterface(riid, object);
    // Drops the creation reference. After a successful query the count goes 2 to 1 and the caller
    // owns the object; after a refused interface it goes 1 to 0 and the object is deleted.
    signal->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    lock ? ++g_locks : --g_locks;
    return S_OK;
  }
};

Factory g_factory;

// A null name sets the key's default value. The size is in bytes and includes the terminator, as
// REG_SZ requires: "Both" takes (4 + 1) * 2 = 10.
bool SetText(HKEY root, const wchar_t* subKey, const wchar_t* name, const wchar_t* value) {
  return RegSetKeyValueW(root, subKey, name, REG_SZ, value,
                         static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(wchar_t))) ==
         ERROR_SUCCESS;
}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
HRESULT WithCategoryManager(HRESULT (*use)(ICatRegister*)) {
  // Only a successful call may be balanced by CoUninitialize. It fails if the thread already runs
  // in another apartment model, and COM is usable then all the same.
  const bool initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  ICatRegister* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICatRegister, reinterpret_cast<void**>(&manager));
  if (SUCCEEDED(hr)) {
    hr = use(manager);
    // Released before CoUninitialize, after which the pointer could no longer be used.
    manager->Release();
  }
  if (initialized) CoUninitialize();
  return hr;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_WindowsSdkSignal)) return CLASS_E_CLASSNOTAVAILABLE;
  const HRESULT hr = g_factory.QueryInterface(riid, object);
  if (SUCCEEDED(hr)) g_factory.AddRef();
  return hr;
}

// A live object or a held lock alone keeps the DLL loaded, since its code may still be called.
STDAPI DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(g_module, path, MAX_PATH);
  // A length equal to the buffer size means the path was cut off, and a cut path must not be
  // registered.
  if (length == 0 || length == MAX_PATH) return SELFREG_E_CLASS;
  const HKEY classes = HKEY_LOCAL_MACHINE;
  const wchar_t* base = L"Software\\Classes\\";
  wchar_t key[256];
  // Every call overwrites the same buffer, so a returned pointer is good only until the next call.
  // The chain of && below respects this: each SetText finishes before the next key is built.
  auto subKey = [&](const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"") {
    wsprintfW(key, L"%s%s%s%s", base, a, b, c);
    return key;
  };
  // Links the names both ways: the CLSID key leads to the DLL and the ProgIDs, and each ProgID
  // leads back to the CLSID. "Both" lets the host create the object in either kind of apartment
  // and call it without a proxy there, which the atomics and the mutex allow for.
  const bool written =
      SetText(classes, subKey(L"CLSID\\", kClsidText), nullptr, kClassName) &&
      SetText(classes, subKey(L"CLSID\\", kClsidText, L"\\InprocServer32"), nullptr, path) &&
      SetText(classes, subKey(L"CLSID\\", kClsidText, L"\\InprocServer32"), L"ThreadingModel",
              L"Both") &&
      SetText(classes, subKey(L"CLSID\\", kClsidText, L"\\ProgID"), nullptr, kProgId) &&
      SetText(classes, subKey(L"CLSID\\", kClsidText, L"\\VersionIndependentProgID"), nullptr,
              kIndependentProgId) &&
      SetText(classes, subKey(kProgId, L"\\CLSID"), nullptr, kClsidText) &&
      SetText(classes, subKey(kIndependentProgId, L"\\CLSID"), nullptr, kClsidText) &&
      SetText(classes, subKey(kIndependentProgId, L"\\CurVer"), nullptr, kProgId);
  if (!written) return SELFREG_E_CLASS;
  return WithCategoryManager([](ICatRegister* manager) {
    CATEGORYINFO info{};
    info.catid = CATID_LumExternalDataGenerators;
    info.lcid = 0x409;
    lstrcpynW(info.szDescription, L"Lum External Data Generators", 128);
    // The category is registered before the class is put in it, and a failure here skips the
    // second step.
    HRESULT hr = manager->RegisterCategories(1, &info);
    CATID categories[] = {CATID_LumExternalDataGenerators};
    if (SUCCEEDED(hr))
      hr = manager->RegisterClassImplCategories(CLSID_WindowsSdkSignal, 1, categories);
    return hr;
  });
}

STDAPI DllUnregisterServer() {
  // Runs while the class key still exists, because the category entry lies beneath it. The result
  // is ignored so that the keys are removed in any case.
  WithCategoryManager([](ICatRegister* manager) {
    CATID categories[] = {CATID_LumExternalDataGenerators};
    return manager->UnRegisterClassImplCategories(CLSID_WindowsSdkSignal, 1, categories);
  });
  const wchar_t* keys[] = {L"Software\\Classes\\CLSID\\{6D0C2E1B-4F7A-4B8E-9C3D-2A5B7E9F1C40}",
                           L"Software\\Classes\\TestSdk.Signal.1",
                           L"Software\\Classes\\TestSdk.Signal"};
  // Removes each key with all its subkeys. A missing key does not stop the loop, so unregistering
  // twice also returns S_OK.
  for (const wchar_t* key : keys) RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
  return S_OK;
}
