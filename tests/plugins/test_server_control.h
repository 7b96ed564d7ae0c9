// The configurable test servers, libtest_event_server.so and libtest_data_server.so: their
// class identities, and the functions a test uses to set how their objects behave and to read
// what those objects were asked.
//
// Each server has a family of 256 classes that differ in the last byte of the CLSID, the class
// index. DllRegisterServer registers index 0; a test registers more with RegisterTestClass.
// All objects of one class share a behaviour, a call log and a delivery count. A class starts
// from the behaviour that LUM_TEST_SERVER_BEHAVIOUR gives it, for objects in another process:
// lines "<version-independent ProgID>=<behaviour>" ("Tests.DataServer=segfault=GetData").
//
// The platform opens a server with RTLD_LOCAL, so the control functions are not in the global
// namespace of symbols: a test opens the same file itself (TestServer below) and the loader
// hands out the very library the platform loaded, globals included.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "com/plugin_interfaces.h"
#include "platform/com_api.h"
#include "platform/export.h"
#include "support/server_library.h"

#define LUM_TEST_SERVER_API LUM_SYMBOL_EXPORT

// Exported by both servers; reached through TestServer.
extern "C" {
// Sets the behaviour of class index (0..255) for the objects made later and the live ones,
// replacing what was configured before. 0; -1 for a malformed text or a bad index, which
// changes nothing (the reason goes to stderr).
LUM_TEST_SERVER_API int TestServerConfigure(int index, const char* behaviour);
// Every class's behaviour, call log and delivery count back to the start.
LUM_TEST_SERVER_API void TestServerReset();
// The calls the objects of class index received, each line ended by '\n'. Valid until the
// next call of any control function.
LUM_TEST_SERVER_API const char* TestServerCallLog(int index);
// Objects, class factories and server locks alive; 0 once everything was released.
LUM_TEST_SERVER_API int TestServerLiveObjects();
// Events or samples that the objects of class index delivered in consistent replies.
LUM_TEST_SERVER_API long long TestServerDelivered(int index);
}

using TestServerConfigureFn = decltype(&TestServerConfigure);
using TestServerResetFn = decltype(&TestServerReset);
using TestServerCallLogFn = decltype(&TestServerCallLog);
using TestServerLiveObjectsFn = decltype(&TestServerLiveObjects);
using TestServerDeliveredFn = decltype(&TestServerDelivered);

enum class TestServerKind { kEvent, kData };

constexpr const char* TestServerFileName(TestServerKind kind) {
  return kind == TestServerKind::kEvent ? "libtest_event_server.so" : "libtest_data_server.so";
}

// Index 0 of the event family is {7E57E000-0000-4000-8000-000000000000}, of the data family
// {7E57D000-0000-4000-8000-000000000000}.
constexpr CLSID TestClassId(TestServerKind kind, std::uint8_t index) {
  return {kind == TestServerKind::kEvent ? 0x7E57E000u : 0x7E57D000u,
          0x0000,
          0x4000,
          {0x80, 0, 0, 0, 0, 0, 0, index}};
}

// The index of a class of the kind's family; nothing for any other class.
inline std::optional<std::uint8_t> TestClassIndex(TestServerKind kind, const CLSID& clsid) {
  CLSID base = clsid;
  base.Data4[7] = 0;
  if (!(base == TestClassId(kind, 0))) return std::nullopt;
  return clsid.Data4[7];
}

constexpr const CATID& TestServerCategory(TestServerKind kind) {
  return kind == TestServerKind::kEvent ? CATID_LumExternalEventGenerators
                                        : CATID_LumExternalDataGenerators;
}

constexpr const char16_t* TestServerCategoryName(TestServerKind kind) {
  return kind == TestServerKind::kEvent ? kLumEventGeneratorCategoryName
                                        : kLumDataGeneratorCategoryName;
}

// "Test Event Server" for index 0, "Test Event Server 7" for index 7.
inline std::string TestClassName(TestServerKind kind, std::uint8_t index) {
  std::string name = kind == TestServerKind::kEvent ? "Test Event Server" : "Test Data Server";
  return index == 0 ? name : name + " " + std::to_string(index);
}

// "Tests.EventServer" for index 0, "Tests.EventServer7" for index 7; the versioned ProgID adds
// ".1".
inline std::string TestIndependentProgId(TestServerKind kind, std::uint8_t index) {
  std::string progId = kind == TestServerKind::kEvent ? "Tests.EventServer" : "Tests.DataServer";
  return index == 0 ? progId : progId + std::to_string(index);
}

inline std::u16string TestAsciiToUtf16(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Registers class index of the kind, in the kind's category, with its server at serverPath
// (null: the server whose DllRegisterServer runs).
inline HRESULT RegisterTestClass(TestServerKind kind, std::uint8_t index, const char* serverPath) {
  const CLSID clsid = TestClassId(kind, index);
  const std::u16string independent = TestAsciiToUtf16(TestIndependentProgId(kind, index));
  HRESULT hr =
      CoRegisterClassServer(clsid, TestAsciiToUtf16(TestClassName(kind, index)).c_str(),
                            (independent + u".1").c_str(), independent.c_str(), serverPath);
  if (SUCCEEDED(hr))
    hr = CoRegisterCategory(TestServerCategory(kind), TestServerCategoryName(kind));
  if (SUCCEEDED(hr)) hr = CoRegisterClassImplCategory(clsid, TestServerCategory(kind));
  return hr;
}

// A test's handle on a test server's control functions; opening the server also keeps it loaded
// for the rest of the process, as the platform does.
class TestServer {
 public:
  explicit TestServer(const std::string& serverPath)
      : library_(serverPath),
        configure_(Find<TestServerConfigureFn>("TestServerConfigure")),
        reset_(Find<TestServerResetFn>("TestServerReset")),
        callLog_(Find<TestServerCallLogFn>("TestServerCallLog")),
        liveObjects_(Find<TestServerLiveObjectsFn>("TestServerLiveObjects")),
        delivered_(Find<TestServerDeliveredFn>("TestServerDelivered")) {}

  // Throws std::invalid_argument for a malformed behaviour.
  void Configure(int index, const std::string& behaviour) const {
    if (configure_(index, behaviour.c_str()) != 0) {
      throw std::invalid_argument("test server refused the behaviour: " + behaviour);
    }
  }
  void Reset() const { reset_(); }
  std::string CallLog(int index) const { return callLog_(index); }
  std::vector<std::string> Calls(int index) const {
    std::vector<std::string> calls;
    std::istringstream log(CallLog(index));
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    return calls;
  }
  int LiveObjects() const { return liveObjects_(); }
  long long Delivered(int index) const { return delivered_(index); }

 private:
  template <typename Function>
  Function Find(const char* name) const {
    const auto function = library_.Find<Function>(name);
    if (function == nullptr) throw std::runtime_error(std::string("test server lacks ") + name);
    return function;
  }

  lum_test::ServerLibrary library_;
  TestServerConfigureFn configure_;
  TestServerResetFn reset_;
  TestServerCallLogFn callLog_;
  TestServerLiveObjectsFn liveObjects_;
  TestServerDeliveredFn delivered_;
};
