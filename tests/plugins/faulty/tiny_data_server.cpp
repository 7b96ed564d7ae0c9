// A data generator of its own for the faults that the behaviour language cannot express, one
// compiled in per server by LUM_FAULT. Without its fault it keeps the contract: one channel,
// one sample per poll while recording, complete at the first poll after Stop.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "com/plugin_interfaces.h"
#include "platform/com_api.h"
#include "plugins/common/single_class_factory.h"

// The values LUM_FAULT is compared with, so a build carries at most one fault. The preprocessor
// reads an unknown name as 0, so a misspelt fault in the build gives the server without one.
#define LUM_FAULT_NONE 0
#define LUM_FAULT_SEGFAULT_IN_GET_DATA 1
#define LUM_FAULT_LEAKED_BLOCK 2
#define LUM_FAULT_REFERENCE_LEAK 3
#define LUM_FAULT_UNREPORTED_CHANNEL 4
#define LUM_FAULT_NO_CATEGORY 5
#define LUM_FAULT_UNREGISTER_LEAVES_CLASS 6
#define LUM_FAULT_LINGERING_CHILD 7

#ifndef LUM_FAULT
#define LUM_FAULT LUM_FAULT_NONE
#endif

#define LUM_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// {7E57FA17-0000-4000-8000-000000000000}
constexpr CLSID kClsid = {0x7E57FA17, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
constexpr std::int32_t kChannel = 1;

// Copies at most kPlgTextLength - 1 characters and always terminates, so the target must have room
// for kPlgTextLength.
void CopyText(char16_t* to, const char16_t* text) {
  std::size_t i = 0;
  for (; text[i] != u'\0' && i + 1 < kPlgTextLength; ++i) to[i] = text[i];
  to[i] = u'\0';
}

// An object starts with the one reference of its creator. The factory's CreateInstance queries the
// interface, which adds the caller's, and then releases its own, so the caller's last Release
// deletes the object.
class TinyGenerator final : public IExternalDataGenerator {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(riid == IID_IUnknown || riid == IID_IExternalDataGenerator)) return E_NOINTERFACE;
    *object = static_cast<IExternalDataGenerator*>(this);
    AddRef();
#if LUM_FAULT == LUM_FAULT_REFERENCE_LEAK
    // No Release matches this one. After CreateInstance the count is 2 instead of 1, so the
    // caller's Release leaves 1 and the object is never deleted.
    AddRef();
#endif
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is kept in a local because the member is gone after the delete. The atomic
    // decrement lets just one thread see 0.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetInfo(KACPlgDescription* description) override {
    if (description == nullptr) return E_POINTER;
    CopyText(description->displayName, u"Tiny Data Server");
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
#if LUM_FAULT == LUM_FAULT_LEAKED_BLOCK
    // The pointer is dropped at once, so each Start loses one block of 64 bytes.
    CoTaskMemAlloc(64);
#endif
#if LUM_FAULT == LUM_FAULT_LINGERING_CHILD
    // A helper process that outlives the plug-in, holding what the process had open.
    if (fork() == 0) {
      // Runs in the child alone, while the host goes on with Start without waiting. _exit then
      // ends the child without running the exit handlers and static destructors it inherited from
      // the host.
      sleep(60);
      _exit(0);
    }
#endif
    std::lock_guard lock(mutex_);
    recording_ = true;
    stopped_ = false;
    // Each recording counts from 0 again, so its first sample has time 0.
    next_ = 0;
    return S_OK;
  }
  HRESULT Stop(tagKCIdtDateTime) override {
    std::lock_guard lock(mutex_);
    recording_ = false;
    stopped_ = true;
    return S_OK;
  }

  HRESULT GetChannels(std::int32_t* count, KACPlgChannelRecord** channels) override {
    if (count == nullptr || channels == nullptr) return E_POINTER;
    *count = 0;
    *channels = nullptr;
    // The block passes to the caller, who frees it with CoTaskMemFree. It arrives uninitialised,
    // hence the clearing before the fields are set.
    auto* block = static_cast<KACPlgChannelRecord*>(CoTaskMemAlloc(sizeof(KACPlgChannelRecord)));
    if (block == nullptr) return E_OUTOFMEMORY;
    *block = {};
    block->channelId = kChannel;
    // 10 Hz matches the step of 100000 microseconds between samples in GetData; change both
    // together.
    block->sampleRate = 10.0;
    CopyText(block->firstText, u"Tiny");
    *count = 1;
    *channels = block;
    return S_OK;
  }

  HRESULT GetData(std::int32_t* count, KACPlgDataRecord** data, boolean* complete) override {
    if (count == nullptr || data == nullptr || complete == nullptr) return E_POINTER;
    *count = 0;
    *data = nullptr;
    *complete = 0;
    std::lock_guard lock(mutex_);
    // Before the first Start a poll is empty and not complete; after Stop each poll is empty and
    // complete, until another Start.
    if (!recording_) {
      *complete = stopped_ ? 1 : 0;
      return S_OK;
    }
#if LUM_FAULT == LUM_FAULT_SEGFAULT_IN_GET_DATA
    // Reached only while recording, so polls before Start or after Stop still return normally.
    raise(SIGSEGV);
#endif
    // On a failed allocation next_ stays as it was, and the next poll tries the same sample again.
    // Times follow the number of polls, not the clock: the third sample has time 200000.
    auto* sample = static_cast<KACPlgDataRecord*>(CoTaskMemAlloc(sizeof(KACPlgDataRecord)));
    if (sample == nullptr) return E_OUTOFMEMORY;
#if LUM_FAULT == LUM_FAULT_UNREPORTED_CHANNEL
    *sample = {kChannel + 1, next_ * 100000, 0.0};
#else
    *sample = {kChannel, next_ * 100000, 0.0};
#endif
    ++next_;
    *count = 1;
    *data = sample;
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  bool recording_ = false;  // (lock)
  bool stopped_ = false;    // (lock)
  std::int64_t next_ = 0;   // (lock) the next sample's number
};

}  // namespace

LUM_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return test_server::GetSingleClassObject<TinyGenerator>(kClsid, clsid, riid, object);
}

LUM_SERVER_EXPORT HRESULT DllRegisterServer() {
  // The class comes first, and its category is added only if that succeeded. Under
  // LUM_FAULT_NO_CATEGORY the call still reports success, but the class is not marked as a data
  // generator.
  HRESULT hr = CoRegisterClassServer(kClsid, u"Tiny Data Server", u"Tests.TinyDataServer.1",
                                     u"Tests.TinyDataServer", nullptr);
#if LUM_FAULT != LUM_FAULT_NO_CATEGORY
  if (SUCCEEDED(hr)) hr = CoRegisterClassImplCategory(kClsid, CATID_LumExternalDataGenerators);
#endif
  return hr;
}

LUM_SERVER_EXPORT HRESULT DllUnregisterServer() {
#if LUM_FAULT == LUM_FAULT_UNREGISTER_LEAVES_CLASS
  // Reports success with the registration untouched, so only a look at the registered classes
  // shows the difference.
  return S_OK;
#else
  return CoUnregisterClassServer(kClsid);
#endif
}
