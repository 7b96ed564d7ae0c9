// The interface and identities of the basic test servers. A test includes this header and
// loads the servers by file name from LUM_TEST_SERVER_DIR.
#pragma once

#include <cstdint>

#include "platform/unknown.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

struct ITestObject : IUnknown {
  // Gives kTestAnswer.
  virtual HRESULT GetAnswer(std::int32_t* answer) = 0;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

constexpr IID IID_ITestObject = {
    0x3F0B6C21, 0x7A4E, 0x4D19, {0x8E, 0x52, 0x61, 0x0C, 0x9B, 0x1D, 0x44, 0x07}};
constexpr std::int32_t kTestAnswer = 42;

// Every test server registers its class in this category.
constexpr CATID CATID_TestServers = {
    0x9C4D2E10, 0x51B3, 0x4A8F, {0xB6, 0x27, 0xD0, 0x3E, 0x18, 0x7A, 0x5C, 0x90}};
constexpr char16_t kTestServersCategoryName[] = u"Test servers";

// The classes of basic_server.so, no_class_object_server.so, failing_factory_server.so and
// no_interface_server.so; they differ in the last byte.
constexpr CLSID TestServerClsid(std::uint8_t mode) {
  return {0x6D2A7F43, 0x0E5C, 0x4B7A, {0x93, 0x1F, 0x2C, 0x8B, 0x47, 0xE0, 0x6A, mode}};
}
constexpr CLSID CLSID_BasicServer = TestServerClsid(0);
constexpr CLSID CLSID_NoClassObjectServer = TestServerClsid(1);
constexpr CLSID CLSID_FailingFactoryServer = TestServerClsid(2);
constexpr CLSID CLSID_NoInterfaceServer = TestServerClsid(3);

// What the failing factory's CreateInstance returns, so a test sees it passed on unchanged.
constexpr HRESULT kFailingFactoryResult = E_UNEXPECTED;

// Exported by every test server: its objects, factories and server locks still alive.
// A test that released everything expects 0.
using TestServerLiveCountFn = std::int32_t (*)();
constexpr char kTestServerLiveCountExport[] = "TestServerLiveCount";
