// The Windows platform layer over the real COM: registration as regsvr32 leaves it, creation
// through CoCreateInstance, the category lists, the task allocator's additions and the
// message windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/com_api.h"
#include "platform/com_ptr.h"
#include "platform/messages.h"
#include "plugins/basic/test_interface.h"
#include "support/com_scope.h"
#include "support/test_servers.h"

namespace {

// The braced form has 38 characters and a terminating zero, so 40 are enough.
std::wstring RegistryForm(REFGUID guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

std::wstring ClassKey(REFCLSID clsid) { return L"CLSID\\" + RegistryForm(clsid); }

// Whether HKEY_CLASSES_ROOT has the value, and the value.
std::pair<bool, std::wstring> ClassesValue(const std::wstring& key, const wchar_t* name = nullptr) {
  wchar_t value[1024] = {};
  // RegGetValueW wants the buffer size in bytes, not in characters.
  DWORD bytes = sizeof value;
  // A null name reads the key's default value. Only REG_SZ values are accepted; one of another
  // type, or one too long for the buffer, counts as not found.
  const LSTATUS status =
      RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes);
  return {status == ERROR_SUCCESS, value};
}

// Tells a key that exists without a default value from a missing one, which ClassesValue cannot. A
// key that cannot be opened for reading counts as missing.
bool KeyExists(const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(opened);
  return true;
}

// Takes ownership of the text: copies it and gives the memory back to the task allocator. Null
// becomes an empty string.
std::u16string TakeText(char16_t* text) {
  std::u16string copy = text != nullptr ? text : u"";
  CoTaskMemFree(text);
  return copy;
}

std::string BasicServerPath() { return lum_test::TestServerPath("basic_server.dll").string(); }

// Registers the basic server in the real registry before each test and removes it afterwards. The
// member com_ is built before SetUp and destroyed after TearDown, so it spans both registration
// calls.
class WindowsRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(com_.Result()));
    ASSERT_EQ(CoRegisterServer(BasicServerPath().c_str()), S_OK);
  }
  // The result is ignored, because a test may already have unregistered the server itself. It runs
  // even when an assertion in SetUp failed.
  void TearDown() override { CoUnregisterServer(BasicServerPath().c_str()); }

  lum_test::ComScope com_;
};

TEST_F(WindowsRegistration, WritesTheKeysOfComAndCreatesThroughCoCreateInstance) {
  const std::wstring key = ClassKey(CLSID_BasicServer);
  EXPECT_EQ(ClassesValue(key).second, L"Test object");
  const auto [found, server] = ClassesValue(key + L"\\InprocServer32");
  ASSERT_TRUE(found);
  // Compared without regard to case, as Windows paths are, and against the canonical form, since
  // the test path may be written differently from the registered one.
  EXPECT_EQ(_wcsicmp(server.c_str(),
                     std::filesystem::weakly_canonical(BasicServerPath()).wstring().c_str()),
            0);
  EXPECT_EQ(ClassesValue(key + L"\\InprocServer32", L"ThreadingModel").second, L"Both");
  EXPECT_EQ(ClassesValue(key + L"\\ProgID").second, L"Tests.Basic.1");
  EXPECT_EQ(ClassesValue(key + L"\\VersionIndependentProgID").second, L"Tests.Basic");
  EXPECT_EQ(ClassesValue(L"Tests.Basic\\CurVer").second, L"Tests.Basic.1");
  EXPECT_TRUE(KeyExists(key + L"\\Implemented Categories\\" + RegistryForm(CATID_TestServers)));

  ComPtr<ITestObject> object;
  // Goes through the system's own class lookup, so the keys checked above must also work for COM
  // itself.
  ASSERT_EQ(CoCreateInstance(CLSID_BasicServer, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                             object.PutVoid()),
            S_OK);
  // Starts at a value other than kTestAnswer, so the answer must come from the call.
  std::int32_t answer = 0;
  EXPECT_EQ(object->GetAnswer(&answer), S_OK);
  EXPECT_EQ(answer, kTestAnswer);
}

TEST_F(WindowsRegistration, AnswersTheLibrarysQuestions) {
  std::vector<std::pair<CLSID, std::u16string>> classes;
  ASSERT_EQ(CoEnumClassesOfCategory(
                CATID_TestServers,
                [](void* context, REFCLSID clsid, const char16_t* name) {
                  static_cast<decltype(classes)*>(context)->emplace_back(clsid, name);
                },
                &classes),
            S_OK);
  // Exactly one: the test also fails if another class is registered in the category.
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_TRUE(classes[0].first == CLSID_BasicServer);
  EXPECT_EQ(classes[0].second, u"Test object");

  char16_t* text = nullptr;
  ASSERT_EQ(CoGetCategoryName(CATID_TestServers, &text), S_OK);
  EXPECT_EQ(TakeText(text), kTestServersCategoryName);
  ASSERT_EQ(CoGetVersionIndependentProgId(CLSID_BasicServer, &text), S_OK);
  EXPECT_EQ(TakeText(text), u"Tests.Basic");
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Tests.Basic", &clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_BasicServer);

  // A pointer that is not null goes in, so the null found afterwards proves that the failing call
  // cleared its output.
  text = reinterpret_cast<char16_t*>(0xdeadbeef);
  EXPECT_EQ(CoGetVersionIndependentProgId(CLSID_NoInterfaceServer, &text), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(text, nullptr);
  // The comma makes CoGetLastErrorText fill text before its value is handed to TakeText, which
  // then frees it.
  EXPECT_FALSE(TakeText((CoGetLastErrorText(&text), text)).empty());
}

TEST_F(WindowsRegistration, UnregistrationRemovesClassProgIdsAndCategoryMembership) {
  ASSERT_EQ(CoUnregisterServer(BasicServerPath().c_str()), S_OK);
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_BasicServer)));
  EXPECT_FALSE(KeyExists(L"Tests.Basic"));
  EXPECT_FALSE(KeyExists(L"Tests.Basic.1"));
  int visits = 0;
  // A category without classes is a success with no visits, not an error.
  ASSERT_EQ(
      CoEnumClassesOfCategory(
          CATID_TestServers,
          [](void* context, REFCLSID, const char16_t*) { ++*static_cast<int*>(context); }, &visits),
      S_OK);
  EXPECT_EQ(visits, 0);
  ComPtr<ITestObject> object;
  EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_BasicServer, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ITestObject, object.PutVoid())));
  EXPECT_FALSE(object);
}

// Uses no fixture, so nothing is registered beforehand and the last check can expect the class key
// to be absent after both refusals.
TEST(WindowsRegistrationArguments, RefusesRelativeServerPathsAndUnloadableServers) {
  lum_test::ComScope com;
  EXPECT_EQ(CoRegisterClassServer(CLSID_BasicServer, u"x", u"", u"", "relative\\server.dll"),
            E_INVALIDARG);
  char16_t* text = nullptr;
  ASSERT_EQ(CoGetLastErrorText(&text), S_OK);
  EXPECT_NE(TakeText(text).find(u"absolute"), std::u16string::npos);
  const std::string missing = lum_test::TestServerPath("no_such_server.dll").string();
  EXPECT_EQ(CoRegisterServer(missing.c_str()), CO_E_DLLNOTFOUND);
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_BasicServer)));
}

TEST(WindowsTaskAllocator, SizesOnlyItsOwnBlocksAndCountsCalls) {
  CoTaskMemStats before{};
  CoTaskMemGetStats(&before);
  void* block = CoTaskMemAlloc(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(CoTaskMemSize(block), 100u);
  EXPECT_EQ(CoTaskMemSize(nullptr), 0u);
  int onTheStack = 0;
  EXPECT_EQ(CoTaskMemSize(&onTheStack), 0u);
  void* foreign = std::malloc(64);
  EXPECT_EQ(CoTaskMemSize(foreign), 0u);
  std::free(foreign);
  CoTaskMemStats during{};
  CoTaskMemGetStats(&during);
  // Exactly one: neither the malloc block nor the size queries may count as allocations.
  EXPECT_EQ(during.allocations - before.allocations, 1u);
  EXPECT_EQ(during.liveBlocks - before.liveBlocks, 1u);
  CoTaskMemFree(block);
  CoTaskMemStats after{};
  CoTaskMemGetStats(&after);
  EXPECT_EQ(after.freeCalls - before.freeCalls, 1u);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
}

TEST(WindowsMessages, PostsReadsWithTimeOutAndRefusesADestroyedWindow) {
  // This GetMessageW takes a time limit in milliseconds as its fifth argument and has four
  // outcomes, all met below: GETMESSAGE_TIMEOUT when nothing arrives, TRUE for a message, FALSE
  // for WM_QUIT and -1 for a destroyed window.
  HWND window = CreateMessageWindow();
  ASSERT_NE(window, nullptr);
  MSG msg{};
  EXPECT_EQ(GetMessageW(&msg, window, 0, 0, 10), GETMESSAGE_TIMEOUT);
  // The negative lParam shows that its sign survives the way through the queue.
  ASSERT_TRUE(PostMessageW(window, WM_USER + 1, 7, -3));
  // The message is already posted, so the 5000 ms are only an upper limit and not a wait.
  ASSERT_EQ(GetMessageW(&msg, window, 0, 0, 5000), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 1);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, -3);
  ASSERT_TRUE(PostMessageW(window, WM_QUIT, 0, 0));
  EXPECT_EQ(GetMessageW(&msg, window, 0, 0, 5000), FALSE);
  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
  EXPECT_EQ(GetMessageW(&msg, window, 0, 0, 10), -1);
}

}  // namespace
