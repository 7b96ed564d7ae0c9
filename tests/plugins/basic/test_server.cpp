// A tiny in-process server; its compile definition picks how it works or fails.
#include <atomic>
#include <cstdint>
#include <new>

#include "platform/com_api.h"
#include "plugins/basic/test_interface.h"

// C linkage keeps the exported names unmangled, so a loader can find them by their plain text.
#define LUM_SERVER_EXPORT extern "C" LUM_SYMBOL_EXPORT

namespace {

#if defined(LUM_TEST_SERVER_BASIC)
constexpr CLSID kClsid = CLSID_BasicServer;
constexpr char16_t kProgId[] = u"Tests.Basic.1";
constexpr char16_t kIndependentProgId[] = u"Tests.Basic";
#elif defined(LUM_TEST_SERVER_NO_CLASS_OBJECT)
constexpr CLSID kClsid = CLSID_NoClassObjectServer;
constexpr char16_t kProgId[] = u"Tests.NoClassObject.1";
constexpr char16_t kIndependentProgId[] = u"Tests.NoClassObject";
#elif defined(LUM_TEST_SERVER_FAILING_FACTORY)
constexpr CLSID kClsid = CLSID_FailingFactoryServer;
constexpr char16_t kProgId[] = u"Tests.FailingFactory.1";
constexpr char16_t kIndependentProgId[] = u"Tests.FailingFactory";
#elif defined(LUM_TEST_SERVER_NO_INTERFACE)
constexpr CLSID kClsid = CLSID_NoInterfaceServer;
constexpr char16_t kProgId[] = u"Tests.NoInterface.1";
constexpr char16_t kIndependentProgId[] = u"Tests.NoInterface";
#else
#error "no test server mode defined"
#endif

#if defined(LUM_TEST_SERVER_NO_INTERFACE)
// Without the test interface, creating an object and asking for IID_ITestObject ends in
// E_NOINTERFACE, although the factory itself works.
constexpr bool kHasTestInterface = false;
#else
constexpr bool kHasTestInterface = true;
#endif

std::atomic<std::int32_t> g_liveObjects{0};  // objects and factories
std::atomic<std::int32_t> g_serverLocks{0};

// Reference counting shared by the object and the factory; Self is the final class.
template <typename Self, typename Interface>
class Counted : public Interface {
 public:
  // An object starts with one reference, which belongs to its creator; every creator below
  // releases it after the query.
  Counted() { ++g_liveObjects; }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is kept in a local, because references_ is gone once the object has deleted
    // itself.
    const ULONG left = --references_;
    if (left == 0) {
      --g_liveObjects;
      // Deleting as Self runs the destructor of the final class without the interface needing a
      // virtual one.
      delete static_cast<Self*>(this);
    }
    return left;
  }

 protected:
  // Hands out this object as riid when accepted says it has it.
  HRESULT Hand(bool accepted, void** object) {
    if (object == nullptr) return E_POINTER;
    if (!accepted) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    // This reference belongs to the caller who receives the pointer. A refused request adds none
    // and sets the pointer to null.
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
};

class TestObject final : public Counted<TestObject, ITestObject> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Hand(riid == IID_IUnknown || (kHasTestInterface && riid == IID_ITestObject), object);
  }
  HRESULT GetAnswer(std::int32_t* answer) override {
    if (answer == nullptr) return E_POINTER;
    *answer = kTestAnswer;
    return S_OK;
  }
};

class TestFactory final : public Counted<TestFactory, IClassFactory> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Hand(riid == IID_IUnknown || riid == IID_IClassFactory, object);
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Checked after the output was cleared, so this and the later failures leave null behind.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
#if defined(LUM_TEST_SERVER_FAILING_FACTORY)
    (void)riid;
    return kFailingFactoryResult;
#else
    // The nothrow form reports lack of memory as a result code, so no exception crosses the COM
    // boundary.
    auto* created = new (std::nothrow) TestObject;
    if (created == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = created->QueryInterface(riid, object);
    // Gives up the creator's reference. After a successful query the count goes from 2 to 1 and
    // the caller owns the object; after a refused one it goes from 1 to 0 and the object deletes
    // itself.
    created->Release();
    return hr;
#endif
  }
  HRESULT LockServer(BOOL lock) override {
    lock ? ++g_serverLocks : --g_serverLocks;
    return S_OK;
  }
};

}  // namespace

#if !defined(LUM_TEST_SERVER_NO_CLASS_OBJECT)
LUM_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(clsid == kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  // Each call makes a new factory, which follows the same reference scheme as the objects in
  // CreateInstance.
  auto* factory = new (std::nothrow) TestFactory;
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}
#endif

LUM_SERVER_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr = CoRegisterClassServer(kClsid, u"Test object", kProgId, kIndependentProgId, nullptr);
  // Each step runs only if the one before succeeded, and the first error is returned. Steps
  // already done are not undone here.
  if (SUCCEEDED(hr)) hr = CoRegisterCategory(CATID_TestServers, kTestServersCategoryName);
  if (SUCCEEDED(hr)) hr = CoRegisterClassImplCategory(kClsid, CATID_TestServers);
  return hr;
}

LUM_SERVER_EXPORT HRESULT DllUnregisterServer() { return CoUnregisterClassServer(kClsid); }

// One object still held and one server lock give 2. The two counters are read one after the other,
// so the sum is exact only while no other thread uses the server.
LUM_SERVER_EXPORT std::int32_t TestServerLiveCount() { return g_liveObjects + g_serverLocks; }
