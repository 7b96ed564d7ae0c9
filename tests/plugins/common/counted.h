// Reference counting for the objects of a test server; every instance counts as live.
#pragma once

#include <atomic>

#include "platform/unknown.h"
#include "plugins/common/server_state.h"

namespace test_server {

template <typename Interface>
class Counted : public Interface {
 public:
  Counted() { ++ServerState::Get().Live(); }
  virtual ~Counted() { --ServerState::Get().Live(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      LastReleased();
      delete this;
    }
    return left;
  }

 protected:
  virtual void LastReleased() {}

  // Hands out this object when it has the interface asked for.
  HRESULT Hand(bool hasInterface, void** object) {
    if (object == nullptr) return E_POINTER;
    if (!hasInterface) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace test_server
