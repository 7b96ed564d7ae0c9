// The class factory and DllGetClassObject of a test server with one class of its own, outside
// the configurable families.
#pragma once

#include <new>

#include "platform/com_api.h"

namespace test_server {

// Makes Object, which starts with one reference. One static factory lives as long as the
// server, so its counts are fixed.
template <typename Object>
class SingleClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(riid == IID_IUnknown || riid == IID_IClassFactory)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* created = new (std::nothrow) Object;
    if (created == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = created->QueryInterface(riid, object);
    created->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// What DllGetClassObject of the server of the class served gives.
template <typename Object>
HRESULT GetSingleClassObject(REFCLSID served, REFCLSID clsid, REFIID riid, void** object) {
  static SingleClassFactory<Object> factory;
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(clsid == served)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(riid, object);
}

}  // namespace test_server
