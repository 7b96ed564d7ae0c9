// The COM side of a sample plug-in: reference counting, QueryInterface, the class factory and
// DllGetClassObject. Nothing here lets an exception cross into the host.
#pragma once

#include <atomic>
#include <new>

#include "platform/com_api.h"
#include "platform/export.h"
#include "platform/unknown.h"

// What a server exports; everything else stays hidden.
#define LUM_SAMPLE_EXPORT extern "C" LUM_SYMBOL_EXPORT

namespace lum_samples {

// Runs a method body and turns an escaping exception into a failing result.
template <typename Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// An object that gives Interface (known as kIid) and IUnknown. Objects are made with new and
// start with one reference, which the maker hands on or releases.
template <typename Interface, IID kIid>
class ComObject : public Interface {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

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
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// Hands a newly made object out as riid and drops the maker's reference.
inline HRESULT HandOut(IUnknown* made, REFIID riid, void** object) {
  const HRESULT hr = made->QueryInterface(riid, object);
  made->Release();
  return hr;
}

// Makes objects of Object, which must be default-constructible.
template <typename Object>
class ClassFactory final : public ComObject<IClassFactory, kIidClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return Guarded([&] {
      auto* made = new (std::nothrow) Object;
      return made != nullptr ? HandOut(made, riid, object) : E_OUTOFMEMORY;
    });
  }
  // Servers stay loaded until the process ends, so there is nothing to keep loaded.
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// DllGetClassObject of a server with the one class ownClsid, made by Object.
template <typename Object>
HRESULT GetClassObject(REFCLSID ownClsid, REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(clsid == ownClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) ClassFactory<Object>;
  return factory != nullptr ? HandOut(factory, riid, object) : E_OUTOFMEMORY;
}

}  // namespace lum_samples
