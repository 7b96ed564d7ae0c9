// The exports of an in-process server, made from what server.h says of the server.
#include <thread>

#include "plugins/common/generator_support.h"
#include "plugins/common/server.h"
#include "plugins/common/server_state.h"

#define LUM_SERVER_EXPORT extern "C" LUM_TEST_SERVER_API

using test_server::kServerKind;

LUM_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The test is for a found index, not for its value, so class 0 passes it.
  const auto index = TestClassIndex(kServerKind, clsid);
  if (!index) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* factory = test_server::NewClassFactory(*index);
  if (factory == nullptr) return E_OUTOFMEMORY;
  // The caller's reference comes from QueryInterface. The Release after it drops the creating one,
  // so a refused riid leaves no factory behind.
  const HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

// Class 0's behaviour from LUM_TEST_SERVER_BEHAVIOUR reaches the registration too
// ("Tests.DataServer=delay=DllRegisterServer:60000", "...=segfault=DllRegisterServer").
LUM_SERVER_EXPORT HRESULT DllRegisterServer() {
  // Configured hands out a copy, so the state's lock is not held during the sleep below.
  const test_server::Behaviour behaviour = test_server::ServerState::Get().Configured(0);
  const test_server::Call call("DllRegisterServer");
  std::this_thread::sleep_for(behaviour.DelayOf(call));
  // Comes after the delay and before the registration: a process ended here has not registered the
  // class.
  test_server::EndOrSwellProcess(behaviour, call);
  return RegisterTestClass(kServerKind, 0, nullptr);
}

LUM_SERVER_EXPORT HRESULT DllUnregisterServer() {
  return CoUnregisterClassServer(TestClassId(kServerKind, 0));
}
