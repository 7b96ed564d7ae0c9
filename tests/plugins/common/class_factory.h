// The class factory of every class of a test server family: makes Object(index).
#pragma once

#include <cstdint>
#include <new>

#include "plugins/common/counted.h"

namespace test_server {

template <typename Object>
class ClassFactory final : public Counted<IClassFactory> {
 public:
  explicit ClassFactory(std::uint8_t index) : index_(index) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Hand(riid == IID_IUnknown || riid == IID_IClassFactory, object);
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* created = new (std::nothrow) Object(index_);
    if (created == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = created->QueryInterface(riid, object);
    created->Release();
    return hr;
  }

  // A lock keeps the server counted as live, as an object does.
  HRESULT LockServer(BOOL lock) override {
    lock ? ++ServerState::Get().Live() : --ServerState::Get().Live();
    return S_OK;
  }

 private:
  const std::uint8_t index_;
};

}  // namespace test_server
