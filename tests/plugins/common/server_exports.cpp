// The exports of an in-process server, made from what server.h says of the server.
#include "plugins/common/server.h"

#define LUM_SERVER_EXPORT extern "C" LUM_TEST_SERVER_API

using test_server::kServerKind;

LUM_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  const auto index = TestClassIndex(kServerKind, clsid);
  if (!index) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* factory = test_server::NewClassFactory(*index);
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, object);
  // Drops the creation reference. After a successful QueryInterface the caller holds the one left;
  // after a refused riid this destroys the factory.
  factory->Release();
  return hr;
}

// Registers class 0 alone, although DllGetClassObject serves any index that TestClassIndex finds.
LUM_SERVER_EXPORT HRESULT DllRegisterServer() { return RegisterTestClass(kServerKind, 0, nullptr); }

LUM_SERVER_EXPORT HRESULT DllUnregisterServer() {
  return CoUnregisterClassServer(TestClassId(kServerKind, 0));
}
