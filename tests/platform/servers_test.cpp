/*
 * Tests the life of in-process COM servers from registration through object creation to
 * unregistration, using small server libraries that each behave or fail in their own way. The
 * fixture registers them in a temporary registry before each test; Create then asks for an object
 * on a thread that has entered COM through ComScope. Tests check three things together: the result
 * code, the returned pointer, and the error text left by the last call. LiveCount asks a loaded
 * server what it still holds, which reveals references that were not released.
 */
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com_api.h"
#include "platform/com_ptr.h"
#include "plugins/basic/test_interface.h"
#include "support/com_scope.h"
#include "support/registry_reader.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/test_servers.h"

namespace {

using lum_test::ClassesOf;
using lum_test::ComScope;
using lum_test::IndependentProgId;
using lum_test::RegisteredClass;
using lum_test::TestServerPath;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr const char* kServers[] = {"basic_server.so", "no_class_object_server.so",
                                    "failing_factory_server.so", "no_interface_server.so"};

// Not null, so a test that finds null afterwards knows that CoCreateInstance wrote it.
void* const kPoison = reinterpret_cast<void*>(0xDEADBEEF);

// The objects, factories and locks a loaded test server still has.
std::int32_t LiveCount(const std::string& server) {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking never loads a
  // server. A result of -1 means not loaded or without the export, which keeps it apart from a
  // real count of 0.
  void* library = dlopen(TestServerPath(server).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  auto count = reinterpret_cast<TestServerLiveCountFn>(dlsym(library, kTestServerLiveCountExport));
  const std::int32_t live = count != nullptr ? count() : -1;
  // The successful dlopen added a reference to the library even with RTLD_NOLOAD. Without this
  // call each query would keep the server loaded.
  dlclose(library);
  return live;
}

using lum_test::FileBytes;
using lum_test::LastErrorText;

// A copy of a real server whose needed library is renamed to one that exists nowhere: the
// loader refuses it, and only the loader can say which library is missing.
std::filesystem::path CopyNeedingAMissingLibrary(const lum_test::TempDir& dir) {
  std::string bytes = FileBytes(TestServerPath("basic_server.so"));
  const std::string needed = "libPlatform.so";
  const std::string missing = "libNotThere.so";  // as long, so the file stays well formed
  // Replaces every occurrence, since the name may stand in the file more than once. Searching
  // again from the same position is fine because the new text doesn't match the old name. Both
  // names have 14 characters, so no offset inside the file moves.
  for (auto at = bytes.find(needed); at != std::string::npos; at = bytes.find(needed, at)) {
    bytes.replace(at, needed.size(), missing);
  }
  return dir.WriteFile("needs_missing.so", bytes);
}

struct Created {
  HRESULT result;
  void* object;
};

// The object starts out poisoned, so a failed call that leaves its output alone can't pass for one
// that clears it. On success the caller owns the reference and hands it to ComPtr::Attach.
Created Create(REFCLSID clsid, REFIID riid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
  Created created{E_FAIL, kPoison};
  created.result = CoCreateInstance(clsid, outer, context, riid, &created.object);
  return created;
}

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* server : kServers) {
      // A fatal failure here keeps the test body from running against a half-filled registry.
      ASSERT_EQ(CoRegisterServer(TestServerPath(server).c_str()), S_OK) << server;
    }
  }

  // Constructed before SetUp runs, so the registrations made there already go to the temporary
  // registry.
  lum_test::TempRegistry registry_;
};

TEST_F(Servers, SelfRegistrationFillsTheRegistry) {
  EXPECT_EQ(IndependentProgId(CLSID_BasicServer).text, u"Tests.Basic");
  EXPECT_EQ(lum_test::CategoryName(CATID_TestServers).text, kTestServersCategoryName);
  const auto listed = ClassesOf(CATID_TestServers);
  ASSERT_EQ(listed.classes.size(), std::size(kServers));
  EXPECT_EQ(listed.classes.front(), (RegisteredClass{CLSID_BasicServer, u"Test object"}));
}

TEST_F(Servers, CreatesAnObjectOnAThreadWithCom) {
  // COM is entered per thread, so a fresh thread starts without it whatever the test's main thread
  // has done. The object is declared after com and therefore released first, while COM is still up
  // on this thread.
  std::thread([] {
    ComScope com;
    ASSERT_EQ(com.Result(), S_OK);
    const Created created = Create(CLSID_BasicServer, IID_ITestObject);
    ASSERT_EQ(created.result, S_OK);
    auto object = ComPtr<ITestObject>::Attach(static_cast<ITestObject*>(created.object));
    std::int32_t answer = 0;
    EXPECT_EQ(object->GetAnswer(&answer), S_OK);
    EXPECT_EQ(answer, kTestAnswer);
    EXPECT_EQ(LiveCount("basic_server.so"), 1) << "the factory is released";
  }).join();
  // The thread has ended and its object is gone. The count is 0 and not -1, so the server is still
  // loaded.
  EXPECT_EQ(LiveCount("basic_server.so"), 0);
}

TEST_F(Servers, RefusesAThreadWithoutCom) {
  std::thread([] {
    const Created created = Create(CLSID_BasicServer, IID_ITestObject);
    EXPECT_EQ(created.result, CO_E_NOTINITIALIZED);
    EXPECT_EQ(created.object, nullptr);
  }).join();
}

// Runs each way a creation can fail and expects the matching code, a null object and a text that
// names the cause. TestServerClsid puts its argument in the last byte of the id: 0xEE gives the id
// ending in 06AEE in the first case's text, and 0xF2 the interface id ending in 06AF2 in the last.
TEST_F(Servers, EveryFailureGivesItsResultNullAndWhy) {
  const lum_test::TempDir files;
  const auto plainFile = files.WriteFile("plain.so", "no shared library at all");
  constexpr CLSID kPlainFileClass = TestServerClsid(0xF0);
  constexpr CLSID kMissingFileClass = TestServerClsid(0xF1);
  constexpr CLSID kMissingLibraryClass = TestServerClsid(0xF3);
  // Registering a class this way succeeds although the file can't be loaded; the failure appears
  // only when an object is created.
  ASSERT_EQ(CoRegisterClassServer(kPlainFileClass, u"", u"", u"", plainFile.c_str()), S_OK);
  ASSERT_EQ(CoRegisterClassServer(kMissingFileClass, u"", u"", u"",
                                  (files.Path() / "missing.so").c_str()),
            S_OK);
  ASSERT_EQ(CoRegisterClassServer(kMissingLibraryClass, u"", u"", u"",
                                  CopyNeedingAMissingLibrary(files).c_str()),
            S_OK);
  constexpr IID kUnknownInterface = TestServerClsid(0xF2);

  struct Case {
    const char* what;
    CLSID clsid;
    IID riid;
    HRESULT expected;
    std::string text;
  };
  const Case cases[] = {
      {"unregistered class", TestServerClsid(0xEE), IID_ITestObject, REGDB_E_CLASSNOTREG,
       "class {6D2A7F43-0E5C-4B7A-931F-2C8B47E06AEE} is not registered"},
      {"plain file", kPlainFileClass, IID_ITestObject, CO_E_DLLNOTFOUND,
       "cannot load " + plainFile.string() + ": " + plainFile.string() + ": "},
      {"missing file", kMissingFileClass, IID_ITestObject, CO_E_DLLNOTFOUND,
       "cannot open shared object file: No such file or directory"},
      {"missing library", kMissingLibraryClass, IID_ITestObject, CO_E_DLLNOTFOUND,
       "libNotThere.so: cannot open shared object file: No such file or directory"},
      {"no DllGetClassObject", CLSID_NoClassObjectServer, IID_ITestObject, CO_E_ERRORINDLL,
       "has no DllGetClassObject"},
      {"failing factory", CLSID_FailingFactoryServer, IID_ITestObject, kFailingFactoryResult,
       "failed with 0x8000FFFF"},
      {"object lacks the interface", CLSID_NoInterfaceServer, IID_ITestObject, E_NOINTERFACE,
       "has no interface"},
      {"unknown interface", CLSID_BasicServer, kUnknownInterface, E_NOINTERFACE,
       "has no interface {6D2A7F43-0E5C-4B7A-931F-2C8B47E06AF2}"},
  };
  ComScope com;
  for (const Case& c : cases) {
    const Created created = Create(c.clsid, c.riid);
    EXPECT_EQ(created.result, c.expected) << c.what;
    EXPECT_EQ(created.object, nullptr) << c.what;
    EXPECT_THAT(LastErrorText(), HasSubstr(c.text)) << c.what;
  }
  const Created created = Create(CLSID_BasicServer, IID_ITestObject);
  ASSERT_EQ(created.result, S_OK);
  // The temporary ComPtr takes over the reference and releases it at the end of this statement, so
  // the object doesn't count as live in the checks below.
  ComPtr<ITestObject>::Attach(static_cast<ITestObject*>(created.object));
  EXPECT_EQ(LastErrorText(), "") << "a success leaves no stale reason";
  for (const char* server :
       {"basic_server.so", "failing_factory_server.so", "no_interface_server.so"}) {
    EXPECT_EQ(LiveCount(server), 0) << server << " kept an object or its factory";
  }
}

TEST_F(Servers, RefusesWhatInProcessServersCannotDo) {
  ComScope com;
  // Lives beyond the inner block so that a real object can serve as the outer one. It is declared
  // after com, so it is released before COM is left.
  ComPtr<IUnknown> outer;
  {
    const Created created = Create(CLSID_BasicServer, IID_IUnknown);
    ASSERT_EQ(created.result, S_OK);
    outer = ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(created.object));
  }
  const Created aggregated = Create(CLSID_BasicServer, IID_ITestObject, outer.Get());
  EXPECT_EQ(aggregated.result, CLASS_E_NOAGGREGATION);
  EXPECT_EQ(aggregated.object, nullptr);
  // Out of process only the plug-in interfaces can be reached.
  const Created local = Create(CLSID_BasicServer, IID_ITestObject, nullptr, CLSCTX_LOCAL_SERVER);
  EXPECT_EQ(local.result, E_NOINTERFACE);
  EXPECT_EQ(local.object, nullptr);
  EXPECT_THAT(LastErrorText(), HasSubstr("surrogate"));
  // Called directly because Create always passes a valid address for the object.
  EXPECT_EQ(CoCreateInstance(CLSID_BasicServer, nullptr, CLSCTX_ALL, IID_ITestObject, nullptr),
            E_POINTER);
}

// Eight threads make and release ten objects each, all from the same server. One unbalanced
// reference among the 80 creations would leave the final count above or below 0.
TEST_F(Servers, ManyThreadsCreateAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      ComScope com;
      for (int i = 0; i < 10; ++i) {
        const Created created = Create(CLSID_BasicServer, IID_ITestObject);
        ASSERT_EQ(created.result, S_OK);
        ComPtr<ITestObject>::Attach(static_cast<ITestObject*>(created.object));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(LiveCount("basic_server.so"), 0);
}

TEST_F(Servers, RegistersTheServersRealPath) {
  const lum_test::TempDir links;
  const auto link = links.Path() / "link.so";
  std::filesystem::create_symlink(TestServerPath("basic_server.so"), link);
  // The fixture has already registered this server by its own path. Without removing that entry,
  // the creation below would succeed whatever path the link had stored.
  ASSERT_EQ(CoUnregisterServer(TestServerPath("basic_server.so").c_str()), S_OK);
  ASSERT_EQ(CoRegisterServer(link.c_str()), S_OK);
  // With the link gone, the server can be loaded only if registration stored the file the link
  // pointed to.
  std::filesystem::remove(link);

  ComScope com;
  const Created created = Create(CLSID_BasicServer, IID_ITestObject);
  ASSERT_EQ(created.result, S_OK);
  ComPtr<ITestObject>::Attach(static_cast<ITestObject*>(created.object));
}

TEST_F(Servers, UnregisterServerRemovesItsClass) {
  ASSERT_EQ(CoUnregisterServer(TestServerPath("basic_server.so").c_str()), S_OK);
  // The class must vanish from lookup by id, from its category's list and from object creation, so
  // each is checked separately.
  EXPECT_EQ(IndependentProgId(CLSID_BasicServer).result, REGDB_E_CLASSNOTREG);
  for (const auto& entry : ClassesOf(CATID_TestServers).classes) {
    EXPECT_FALSE(entry.clsid == CLSID_BasicServer);
  }
  ComScope com;
  EXPECT_EQ(Create(CLSID_BasicServer, IID_ITestObject).result, REGDB_E_CLASSNOTREG);
}

TEST_F(Servers, RegisteringAnotherServerOfAClassTellsWhatItTookOver) {
  const lum_test::TempDir copies;
  const auto copy = copies.WriteFile("copy.so", FileBytes(TestServerPath("basic_server.so")));
  using Takeovers = std::vector<std::pair<CLSID, std::string>>;  // class, previous server
  // Registers the copy and returns what the callback reported. The callback captures nothing, so
  // it can be passed as a plain function pointer; the list reaches it through the context
  // argument. Each path is stored as a string of its own and doesn't depend on the pointer after
  // the call.
  const auto registerCopy = [&] {
    Takeovers takeovers;
    const auto note = [](void* context, REFCLSID clsid, const char* previous) {
      static_cast<Takeovers*>(context)->emplace_back(clsid, previous);
    };
    EXPECT_EQ(CoRegisterServerEx(copy.c_str(), note, &takeovers), S_OK);
    return takeovers;
  };
  // Registration stores the resolved path, so the expected previous server has to be resolved too.
  const std::string original = std::filesystem::canonical(TestServerPath("basic_server.so"));
  EXPECT_THAT(registerCopy(), ElementsAre(Pair(CLSID_BasicServer, original)));
  EXPECT_THAT(registerCopy(), IsEmpty()) << "registering the same server again takes nothing";
  // The original no longer owns the class: unregistering it leaves the copy's registration.
  EXPECT_EQ(CoUnregisterServer(original.c_str()), S_OK);
  ComScope com;
  // This object comes from the copy, which still owns the class after the original was
  // unregistered.
  const Created created = Create(CLSID_BasicServer, IID_ITestObject);
  ASSERT_EQ(created.result, S_OK);
  ComPtr<ITestObject>::Attach(static_cast<ITestObject*>(created.object));
  EXPECT_EQ(CoUnregisterServer(copy.c_str()), S_OK);
  EXPECT_EQ(Create(CLSID_BasicServer, IID_ITestObject).result, REGDB_E_CLASSNOTREG);
}

// Uses its own empty registry instead of the fixture, whose registrations would already have
// written to it. The last check can then show that none of the refused calls created the registry
// file.
TEST(SelfRegistration, RefusesWhatIsNoServer) {
  const lum_test::TempRegistry registry;
  const auto plainFile = registry.Dir().WriteFile("plain.so", "no shared library at all");
  const auto missing = registry.Dir().Path() / "missing.so";
  // A real library, but without the registration exports.
  const auto platform = TestServerPath("libPlatform.so");
  struct Case {
    std::string path;
    HRESULT expected;
  };
  for (const Case& c :
       {Case{plainFile.string(), CO_E_DLLNOTFOUND}, Case{missing.string(), CO_E_DLLNOTFOUND},
        Case{platform.string(), CO_E_ERRORINDLL}}) {
    EXPECT_EQ(CoRegisterServer(c.path.c_str()), c.expected) << c.path;
    EXPECT_THAT(LastErrorText(), HasSubstr(c.path)) << "names the server";
    // Unregistering also has to load the library and find its export, so it fails with the same
    // code as registering.
    EXPECT_EQ(CoUnregisterServer(c.path.c_str()), c.expected) << c.path;
  }
  EXPECT_EQ(CoRegisterServer(nullptr), E_POINTER);
  EXPECT_EQ(CoUnregisterServer(nullptr), E_POINTER);
  EXPECT_FALSE(std::filesystem::exists(registry.File()));
}

}  // namespace
