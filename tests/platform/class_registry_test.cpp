/*
 * Checks the class registry through its C functions: classes, categories, isolation marks and
 * remote agents are registered and read back, also when the file is missing, damaged, locked,
 * unwritable or written by several threads and processes at once. Most tests use a fixture whose
 * registry_ names the database file; some go around the functions and change that file directly
 * with SQLite, a RegistryLock or plain file calls. Small helpers register a class in two steps and
 * read answers into poisoned outputs. A failure is checked by its HRESULT and often by
 * LastErrorText, which must be read before another registry call on the thread replaces it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "support/registry_lock.h"
#include "support/registry_reader.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"

namespace {

using lum_test::CategoryName;
using lum_test::ClassesOf;
using lum_test::IndependentProgId;
using lum_test::RegisteredClass;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Only the first field and the last byte vary. The last byte lands in Data4[7], which
// ExpectAllRegistered later uses as an index. MakeGuid(0xC1A50001) is the
// {C1A50001-1A2B-4C3D-8E9F-001122334400} spelled out in the error text checks.
constexpr GUID MakeGuid(std::uint32_t first, std::uint8_t last = 0) {
  return {first, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x00, 0x11, 0x22, 0x33, 0x44, last}};
}

constexpr CATID kCategory = MakeGuid(0xCA7E0001);
constexpr CATID kOtherCategory = MakeGuid(0xCA7E0002);
constexpr CLSID kFirst = MakeGuid(0xC1A50001);
constexpr CLSID kSecond = MakeGuid(0xC1A50002);
constexpr CLSID kThird = MakeGuid(0xC1A50003);

// Registers the class, then puts it in a category only if that succeeded, so the caller gets the
// first failure. All classes made here share one server path and the same ProgIDs; the isolation
// test depends on the shared path.
HRESULT RegisterClass(REFCLSID clsid, const char16_t* name, const CATID& catid = kCategory) {
  HRESULT hr =
      CoRegisterClassServer(clsid, name, u"Tests.Class.1", u"Tests.Class", "/nowhere/server.so");
  if (SUCCEEDED(hr)) hr = CoRegisterClassImplCategory(clsid, catid);
  return hr;
}

// Differs from REGDB_E_READREGDB and REGDB_E_WRITEREGDB, so a caller can tell a busy registry from
// a damaged one.
constexpr HRESULT kLocked = HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);

// Keeps the result beside the answer, so one call can be checked for both.
struct Isolation {
  HRESULT result;
  boolean isolated;
};

// The answer is poisoned first: it must be 0 after a failure.
Isolation ClassIsolated(REFCLSID clsid) {
  // 0xAA is neither 0 nor 1, so an answer that was not written fails a comparison with either.
  boolean isolated = 0xAA;
  const HRESULT hr = CoGetClassIsolated(clsid, &isolated);
  return {hr, isolated};
}

// A null answer becomes an empty string here, so the null flag is what tells "no agent" from an
// agent with empty texts. It is false if just one of the two is null.
struct Remote {
  HRESULT result;
  std::string address, fingerprint;
  bool null;  // both answers were null
};

// The answers are poisoned first: they must be null after a failure.
Remote ClassRemote(REFCLSID clsid) {
  // An address that is neither null nor readable: if it were left in place, the null check could
  // not pass.
  char* address = reinterpret_cast<char*>(0x1);
  char* fingerprint = reinterpret_cast<char*>(0x1);
  const HRESULT hr = CoGetClassRemote(clsid, &address, &fingerprint);
  // The texts are copied before they are freed below, and null is replaced first because
  // std::string cannot be built from a null pointer.
  Remote remote{hr, address != nullptr ? address : "", fingerprint != nullptr ? fingerprint : "",
                address == nullptr && fingerprint == nullptr};
  // Both texts belong to the caller. CoTaskMemFree accepts null, so the failure path needs no
  // branch.
  CoTaskMemFree(address);
  CoTaskMemFree(fingerprint);
  return remote;
}

constexpr const char* kPin =
    "SHA256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using lum_test::FileBytes;
using lum_test::LastErrorText;

// GoogleTest builds a new fixture object for each test, so each gets its own TempRegistry. The
// tests count on no database file being there until the first write.
class ClassRegistry : public ::testing::Test {
 protected:
  lum_test::TempRegistry registry_;
};

// Listing a category of a missing registry succeeds with nothing in it, while asking for one
// particular class or category fails as not found.
TEST_F(ClassRegistry, MissingRegistryReadsAsEmptyAndIsNotCreated) {
  EXPECT_EQ(ClassesOf(kCategory).result, S_OK);
  EXPECT_THAT(ClassesOf(kCategory).classes, IsEmpty());
  const auto progId = IndependentProgId(kFirst);
  EXPECT_EQ(progId.result, REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(progId.wasNull);
  EXPECT_EQ(CategoryName(kCategory).result, CAT_E_CATIDNOEXIST);
  // SQLite opened with its default flags creates a missing file, so reading has to avoid that for
  // this check to hold.
  EXPECT_FALSE(std::filesystem::exists(registry_.File()));
}

TEST_F(ClassRegistry, FirstWriteCreatesFoldersAndFile) {
  // Two folder levels are missing, so creating just the last one would not be enough.
  registry_.PointAt(registry_.Dir().Path() / "a" / "b" / "registry.db");
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  EXPECT_TRUE(std::filesystem::exists(registry_.Dir().Path() / "a" / "b" / "registry.db"));
  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kFirst, u"First"}));
}

TEST_F(ClassRegistry, GivesBackWhatWasRegistered) {
  ASSERT_EQ(CoRegisterClassServer(kFirst, u"First \u00e9\u4e2d", u"Tests.First.1", u"Tests.First",
                                  "/nowhere/server.so"),
            S_OK);
  // U+1F600 takes two UTF-16 units, a surrogate pair. Converting unit by unit would not give it
  // back intact.
  ASSERT_EQ(CoRegisterCategory(kCategory, u"Category \U0001F600"), S_OK);
  ASSERT_EQ(CoRegisterClassImplCategory(kFirst, kCategory), S_OK);

  const auto progId = IndependentProgId(kFirst);
  EXPECT_EQ(progId.result, S_OK);
  EXPECT_EQ(progId.text, u"Tests.First");
  EXPECT_EQ(CategoryName(kCategory).text, u"Category \U0001F600");
  EXPECT_THAT(ClassesOf(kCategory).classes,
              ElementsAre(RegisteredClass{kFirst, u"First \u00e9\u4e2d"}));
}

// Null names are accepted and stored as empty. The lookup must then return an empty string and not
// null, because null goes with a class that is not registered.
TEST_F(ClassRegistry, NullTextsReadAsEmpty) {
  ASSERT_EQ(CoRegisterClassServer(kFirst, nullptr, nullptr, nullptr, "/nowhere/server.so"), S_OK);
  ASSERT_EQ(CoRegisterCategory(kCategory, nullptr), S_OK);
  ASSERT_EQ(CoRegisterClassImplCategory(kFirst, kCategory), S_OK);

  const auto progId = IndependentProgId(kFirst);
  EXPECT_EQ(progId.result, S_OK);
  EXPECT_FALSE(progId.wasNull) << "an empty ProgID is an empty string";
  EXPECT_EQ(progId.text, u"");
  EXPECT_EQ(CategoryName(kCategory).text, u"");
  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kFirst, u""}));
}

// Nothing is registered here, yet the expected result is E_POINTER and not a "not found" code: the
// output pointer counts before the lookup does.
TEST_F(ClassRegistry, RefusesNullPointers) {
  EXPECT_EQ(CoGetVersionIndependentProgId(kFirst, nullptr), E_POINTER);
  EXPECT_EQ(CoGetCategoryName(kCategory, nullptr), E_POINTER);
  EXPECT_EQ(CoEnumClassesOfCategory(kCategory, nullptr, nullptr), E_POINTER);
}

// Each path goes to both functions that take one, and the text is read straight after each call,
// before the next call replaces it.
TEST_F(ClassRegistry, RefusesAServerPathThatIsNotAbsolute) {
  struct Case {
    const char* serverPath;
    const char* text;
  };
  for (const Case& c :
       {Case{nullptr, "no server is being registered"}, Case{"", "is not an absolute path"},
        Case{"server.so", "is not an absolute path"},
        Case{"./plugins/server.so", "is not an absolute path"}}) {
    // Building a std::string from null is undefined, so the null case gets a label of its own.
    const std::string what = c.serverPath != nullptr ? c.serverPath : "null";
    EXPECT_EQ(CoRegisterClassServer(kFirst, u"First", nullptr, nullptr, c.serverPath), E_INVALIDARG)
        << what;
    EXPECT_THAT(LastErrorText(), HasSubstr(c.text)) << what;
    EXPECT_EQ(CoSetServerIsolated(c.serverPath, 1), E_INVALIDARG) << what;
    EXPECT_THAT(LastErrorText(), HasSubstr(c.text)) << what;
  }
  EXPECT_EQ(IndependentProgId(kFirst).result, REGDB_E_CLASSNOTREG);
  // A refused path must leave no trace, not even an empty registry file.
  EXPECT_FALSE(std::filesystem::exists(registry_.File()));
}

// The mark belongs to the server path and not to a class: the first two classes share a path and
// change together, while the third, on another path, stays unmarked.
TEST_F(ClassRegistry, AnIsolationMarkHoldsForEveryClassOfItsServerAcrossRegistrations) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  ASSERT_EQ(RegisterClass(kSecond, u"Second"), S_OK);
  ASSERT_EQ(CoRegisterClassServer(kThird, u"Third", nullptr, nullptr, "/nowhere/other.so"), S_OK);
  EXPECT_EQ(ClassIsolated(kFirst).isolated, 0);

  // Both spellings must lead to the same mark, so the path has to be normalised before it is
  // stored or compared.
  ASSERT_EQ(CoSetServerIsolated("/nowhere/./server.so", 1), S_OK);
  ASSERT_EQ(CoSetServerIsolated("/nowhere/server.so", 1), S_OK) << "marking twice is no error";
  // Registering a class again must not wipe the mark of its server.
  ASSERT_EQ(RegisterClass(kFirst, u"First, again"), S_OK);
  EXPECT_EQ(ClassIsolated(kFirst).result, S_OK);
  EXPECT_EQ(ClassIsolated(kFirst).isolated, 1);
  EXPECT_EQ(ClassIsolated(kSecond).isolated, 1);
  EXPECT_EQ(ClassIsolated(kThird).isolated, 0);

  ASSERT_EQ(CoSetServerIsolated("/nowhere/server.so", 0), S_OK);
  EXPECT_EQ(ClassIsolated(kFirst).isolated, 0);
  EXPECT_EQ(ClassIsolated(kSecond).isolated, 0);
}

TEST_F(ClassRegistry, ARegistryWithoutIsolationMarksReadsAsInProcess) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  // Setting a mark first makes sure the table exists, so that the DROP below has something to
  // remove.
  ASSERT_EQ(CoSetServerIsolated("/nowhere/server.so", 1), S_OK);
  // As a registry written before marks existed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(registry_.File().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE isolated_servers", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  EXPECT_EQ(ClassIsolated(kFirst).result, S_OK);
  EXPECT_EQ(ClassIsolated(kFirst).isolated, 0);
  // A write has to bring the dropped table back; reading without it merely counts as unmarked.
  ASSERT_EQ(CoSetServerIsolated("/nowhere/server.so", 1), S_OK);
  EXPECT_EQ(ClassIsolated(kFirst).isolated, 1);
}

// Takes one class through remote, remote elsewhere, local, remote and unregistered, checking after
// each step which agent is left.
TEST_F(ClassRegistry, ARemoteClassKeepsItsAgentUntilRegisteredHereOrUnregistered) {
  ASSERT_EQ(RegisterClass(kSecond, u"Second"), S_OK);
  ASSERT_EQ(CoRegisterRemoteClass(kFirst, u"First", u"Tests.First.1", u"Tests.First",
                                  "agent.example:7000", kPin),
            S_OK)
      << LastErrorText();
  ASSERT_EQ(CoRegisterClassImplCategory(kFirst, kCategory), S_OK);
  const Remote remote = ClassRemote(kFirst);
  EXPECT_EQ(remote.result, S_OK);
  EXPECT_EQ(remote.address, "agent.example:7000");
  EXPECT_EQ(remote.fingerprint, kPin);
  EXPECT_EQ(IndependentProgId(kFirst).text, u"Tests.First");
  EXPECT_THAT(ClassesOf(kCategory).classes,
              ElementsAre(RegisteredClass{kSecond, u"Second"}, RegisteredClass{kFirst, u"First"}));
  // A remote class still gets an isolation answer, and it is 0.
  EXPECT_EQ(ClassIsolated(kFirst).isolated, 0);
  const Remote local = ClassRemote(kSecond);
  EXPECT_EQ(local.result, S_OK);
  EXPECT_TRUE(local.null) << "a class of this machine has no agent";

  // The brackets keep the colons of the IPv6 address apart from the one before the port, and the
  // address must come back exactly as given.
  ASSERT_EQ(CoRegisterRemoteClass(kFirst, u"First", nullptr, nullptr, "[::1]:7001", kPin), S_OK);
  EXPECT_EQ(ClassRemote(kFirst).address, "[::1]:7001") << "registered again, it moves";
  ASSERT_EQ(RegisterClass(kFirst, u"First, here"), S_OK);
  EXPECT_TRUE(ClassRemote(kFirst).null) << "registered to a server here, it is no longer remote";

  // Made remote once more so that unregistering has an agent to remove.
  ASSERT_EQ(CoRegisterRemoteClass(kFirst, u"First", nullptr, nullptr, "agent:7000", kPin), S_OK);
  ASSERT_EQ(CoUnregisterClassServer(kFirst), S_OK);
  EXPECT_EQ(ClassRemote(kFirst).result, REGDB_E_CLASSNOTREG);
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  EXPECT_TRUE(ClassRemote(kFirst).null) << "unregistered, its agent went with it";
}

// Address and fingerprint are needed together, so each is tried as null and as empty while the
// other is valid.
TEST_F(ClassRegistry, ARemoteClassNeedsItsAgent) {
  for (const auto& [address, fingerprint] : {std::pair<const char*, const char*>{nullptr, kPin},
                                             {"", kPin},
                                             {"agent:7000", nullptr},
                                             {"agent:7000", ""}}) {
    EXPECT_EQ(CoRegisterRemoteClass(kFirst, u"First", nullptr, nullptr, address, fingerprint),
              E_INVALIDARG);
    EXPECT_THAT(LastErrorText(), HasSubstr("address and fingerprint"));
  }
  // None of the four refused calls may have left a class behind.
  EXPECT_EQ(ClassRemote(kFirst).result, REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(ClassRemote(kFirst).null);
  char* text = nullptr;
  // One valid output pointer is not enough; both are required.
  EXPECT_EQ(CoGetClassRemote(kFirst, &text, nullptr), E_POINTER);
}

TEST_F(ClassRegistry, ARegistryWithoutRemoteClassesReadsAsLocal) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  // As a registry written before remote classes existed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(registry_.File().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE remote_classes", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  const Remote remote = ClassRemote(kFirst);
  EXPECT_EQ(remote.result, S_OK);
  EXPECT_TRUE(remote.null);
  // Without the table, an unregistered class must still be told apart from a local one.
  EXPECT_EQ(ClassRemote(kSecond).result, REGDB_E_CLASSNOTREG);
  // Registering a remote class has to create the missing table again.
  ASSERT_EQ(CoRegisterRemoteClass(kSecond, u"Second", nullptr, nullptr, "agent:7000", kPin), S_OK);
  EXPECT_EQ(ClassRemote(kSecond).address, "agent:7000");
}

TEST_F(ClassRegistry, AnUnknownClassHasNoIsolationAnswer) {
  // The order matters: the first pass meets no registry file at all, the second a file that holds
  // another class. Both must give the same answer and text.
  for (const bool registryExists : {false, true}) {
    if (registryExists) {
      ASSERT_EQ(RegisterClass(kSecond, u"Second"), S_OK);
    }
    const Isolation answer = ClassIsolated(kFirst);
    EXPECT_EQ(answer.result, REGDB_E_CLASSNOTREG) << registryExists;
    EXPECT_EQ(answer.isolated, 0) << registryExists;
    EXPECT_EQ(LastErrorText(), "class {C1A50001-1A2B-4C3D-8E9F-001122334400} is not registered");
  }
  // The second class is registered by now, so the failure can only come from the null pointer.
  EXPECT_EQ(CoGetClassIsolated(kSecond, nullptr), E_POINTER);
}

TEST_F(ClassRegistry, TheLastErrorTextIsThatOfTheLastCallOnThisThread) {
  EXPECT_EQ(IndependentProgId(kFirst).result, REGDB_E_CLASSNOTREG);
  EXPECT_EQ(LastErrorText(), "class {C1A50001-1A2B-4C3D-8E9F-001122334400} is not registered");
  // The new thread must start with an empty text although this one still holds a failure. Joining
  // at once keeps the two checks in order.
  std::thread([] { EXPECT_EQ(LastErrorText(), "") << "another thread has its own"; }).join();
  EXPECT_EQ(CoGetLastErrorText(nullptr), E_POINTER);
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  EXPECT_EQ(LastErrorText(), "") << "a success leaves no stale reason";
}

// The second class is registered before the first, so a list sorted by CLSID or by name would come
// out the other way round and fail.
TEST_F(ClassRegistry, CategoriesListTheirClassesInRegistrationOrder) {
  ASSERT_EQ(RegisterClass(kSecond, u"Second"), S_OK);
  ASSERT_EQ(RegisterClass(kThird, u"Third", kOtherCategory), S_OK);
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);

  EXPECT_THAT(ClassesOf(kCategory).classes,
              ElementsAre(RegisteredClass{kSecond, u"Second"}, RegisteredClass{kFirst, u"First"}));
  EXPECT_THAT(ClassesOf(kOtherCategory).classes, ElementsAre(RegisteredClass{kThird, u"Third"}));
}

// The renamed class must keep its place ahead of the second one. Deleting and inserting its row
// anew could move it to the end.
TEST_F(ClassRegistry, RegisteringAgainUpdatesInPlace) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  ASSERT_EQ(RegisterClass(kSecond, u"Second"), S_OK);
  ASSERT_EQ(RegisterClass(kFirst, u"First, renamed"), S_OK);
  ASSERT_EQ(CoRegisterCategory(kCategory, u"Old name"), S_OK);
  ASSERT_EQ(CoRegisterCategory(kCategory, u"New name"), S_OK);

  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kFirst, u"First, renamed"},
                                                        RegisteredClass{kSecond, u"Second"}));
  EXPECT_EQ(CategoryName(kCategory).text, u"New name");
}

// If the category entries outlived the class, registering it again would make it reappear in the
// category, which the last check would show.
TEST_F(ClassRegistry, UnregisterRemovesTheClassAndItsCategories) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  ASSERT_EQ(RegisterClass(kSecond, u"Second"), S_OK);
  ASSERT_EQ(CoUnregisterClassServer(kFirst), S_OK);

  EXPECT_EQ(IndependentProgId(kFirst).result, REGDB_E_CLASSNOTREG);
  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kSecond, u"Second"}));
  // Registered again without its category, it is in none.
  ASSERT_EQ(CoRegisterClassServer(kFirst, u"First", nullptr, nullptr, "/nowhere/server.so"), S_OK);
  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kSecond, u"Second"}));
}

TEST_F(ClassRegistry, FindsAClassByEitherProgId) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  for (const char16_t* progId : {u"Tests.Class.1", u"Tests.Class"}) {
    // Starts as null so that a match proves the call wrote the CLSID.
    CLSID found = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(progId, &found), S_OK);
    EXPECT_EQ(found, kFirst);
  }
  // Starts as a real CLSID so that the check below proves a failed lookup clears it.
  CLSID found = kSecond;
  EXPECT_EQ(CLSIDFromProgID(u"Tests.Other", &found), CO_E_CLASSSTRING);
  EXPECT_EQ(found, GUID_NULL);
}

TEST_F(ClassRegistry, TellsWhichFileItUses) {
  char16_t* path = nullptr;
  // The path comes back as UTF-16 text that the caller owns and frees.
  ASSERT_EQ(CoGetRegistryPath(&path), S_OK);
  EXPECT_EQ(std::filesystem::path(path), registry_.File());
  CoTaskMemFree(path);
}

// The location must not be remembered between calls: the second class goes to other.db, so after
// pointing back only the first one is listed.
TEST_F(ClassRegistry, FollowsTheEnvironmentAtEachCall) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  registry_.PointAt(registry_.Dir().Path() / "other.db");
  EXPECT_THAT(ClassesOf(kCategory).classes, IsEmpty());
  ASSERT_EQ(RegisterClass(kSecond, u"Second"), S_OK);
  registry_.PointBack();
  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kFirst, u"First"}));
}

// Readers must fail with the read error and writers with the write error, and neither may repair
// or recreate the file.
TEST_F(ClassRegistry, ADamagedFileFailsWithSqlitesReasonAndStaysAsItWas) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* text;
  };
  const Case cases[] = {
      {"not a database", [&] { registry_.Dir().WriteFile("registry.db", std::string(4096, 'Z')); },
       "file is not a database"},
      {"cut short",
       [&] {
         // A failing ASSERT in here leaves only the lambda, not the test around it.
         ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
         // Keeps two pages of SQLite's default size. The header survives, so SQLite still accepts
         // the file as a database and only then finds the rest gone, which gives a different
         // message from the first case.
         std::filesystem::resize_file(registry_.File(), 2 * 4096);
       },
       "malformed"},
  };
  for (const Case& c : cases) {
    // Clears what the previous round damaged, since the second case has to register into a new
    // file. Removing a file that does not exist is no error.
    std::filesystem::remove(registry_.File());
    c.damage();
    // Taken before any registry call, so that a change made by a reader would show as well.
    const std::string damaged = FileBytes(registry_.File());

    const auto listed = ClassesOf(kCategory);
    EXPECT_EQ(listed.result, REGDB_E_READREGDB) << c.what;
    EXPECT_THAT(LastErrorText(), HasSubstr(c.text)) << c.what;
    EXPECT_THAT(listed.classes, IsEmpty()) << c.what;
    const auto progId = IndependentProgId(kFirst);
    EXPECT_EQ(progId.result, REGDB_E_READREGDB) << c.what;
    EXPECT_TRUE(progId.wasNull) << c.what;
    EXPECT_EQ(CategoryName(kCategory).result, REGDB_E_READREGDB) << c.what;
    EXPECT_EQ(ClassIsolated(kFirst).result, REGDB_E_READREGDB) << c.what;
    EXPECT_EQ(RegisterClass(kSecond, u"Second"), REGDB_E_WRITEREGDB) << c.what;
    EXPECT_THAT(LastErrorText(), HasSubstr(c.text)) << c.what;
    EXPECT_EQ(CoRegisterCategory(kCategory, u"Category"), REGDB_E_WRITEREGDB) << c.what;
    EXPECT_EQ(CoUnregisterClassServer(kFirst), REGDB_E_WRITEREGDB) << c.what;
    EXPECT_EQ(FileBytes(registry_.File()), damaged) << c.what;
  }
}

// The lock is held through the whole table, so each call must give up after its wait and report
// the lock, not damage.
TEST_F(ClassRegistry, ARegistryLockedPastTheWaitFailsWithItsOwnResult) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  // Keeps the test quick: four calls and a final read each wait for 50 ms instead of the default
  // time.
  const lum_test::ScopedEnv wait("LUMPLG_REGISTRY_WAIT_MS", "50");
  lum_test::RegistryLock lock(registry_.File());
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"class list", [] { return ClassesOf(kCategory).result; }},
      {"ProgID", [] { return IndependentProgId(kFirst).result; }},
      {"register", [] { return RegisterClass(kSecond, u"Second"); }},
      {"unregister", [] { return CoUnregisterClassServer(kFirst); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), kLocked) << c.what;
    EXPECT_THAT(LastErrorText(), HasSubstr("database is locked")) << c.what;
  }
  EXPECT_THAT(ClassesOf(kCategory).classes, IsEmpty()) << "a failed read visits nothing";
  lock.Release();
  // The list is unchanged, so neither the failed registration nor the failed unregistration took
  // effect late.
  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kFirst, u"First"}));
}

TEST_F(ClassRegistry, AReaderAndAWriterWaitForALockThatEndsInTime) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"read", [] { return ClassesOf(kCategory).result; }},
      {"write", [] { return RegisterClass(kSecond, u"Second"); }},
  };
  for (const Case& c : cases) {
    lum_test::RegistryLock lock(registry_.File());
    // Makes the lock holder a writer with a change pending until Release. The final check expects
    // "Renamed", so that change must be kept.
    lock.Run("UPDATE classes SET class_name = 'Renamed'");
    // Starts the 200 ms only when this thread is about to call, so a slow thread start cannot use
    // up the time in which the call should be waiting.
    std::promise<void> calling;
    // The other writer finishes its work a while after the call began waiting for it.
    std::thread writer([&] {
      calling.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lock.Release();
    });
    calling.set_value();
    const HRESULT result = c.call();
    // The thread uses the lock and the promise by reference, so it has to end before they go out
    // of scope.
    writer.join();
    EXPECT_EQ(result, S_OK) << c.what << ": " << LastErrorText();
  }
  // The UPDATE has no WHERE and renames every class there is. The second class keeps its own name,
  // which shows that its registration waited until the second round's UPDATE was done.
  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kFirst, u"Renamed"},
                                                        RegisteredClass{kSecond, u"Second"}));
}

// Leaves a real interrupted transaction behind: the child changes the file and exits without
// committing, and the next read must see the old name and not "Half".
TEST_F(ClassRegistry, AReaderRollsBackWhatAKilledWriterLeftHalfDone) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A writer whose changes outgrow its cache has written them into the file when it dies.
    sqlite3* db = nullptr;
    sqlite3_open(registry_.File().c_str(), &db);
    // With a cache of one page, about 1 MB of filler (2000 rows of 500 bytes) forces changed pages
    // out to the file before any commit. The old content is then only in the journal.
    sqlite3_exec(db,
                 "PRAGMA cache_size = 1; BEGIN IMMEDIATE; UPDATE classes SET class_name = 'Half';"
                 "CREATE TABLE filler(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                 "FROM n WHERE i < 2000) INSERT INTO filler SELECT randomblob(500) FROM n;",
                 nullptr, nullptr, nullptr);
    // Ends without closing the database or running destructors, so the transaction stays open and
    // the parent's temporary files are left alone.
    _exit(0);
  }
  int status = 0;
  // The child's file locks vanish when it ends, so the read below must not start earlier.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Without a journal there would be nothing to roll back, and the test would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(registry_.File().string() + "-journal"))
      << "the writer left its journal behind";

  // Rolling back writes to the database, so even this read needs to be able to change the file.
  const auto listed = ClassesOf(kCategory);
  EXPECT_EQ(listed.result, S_OK) << LastErrorText();
  EXPECT_THAT(listed.classes, ElementsAre(RegisteredClass{kFirst, u"First"}));
}

TEST_F(ClassRegistry, UnwritableLocationFailsAndLeavesTheRegistryAsItWas) {
  ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
  const std::string before = FileBytes(registry_.File());
  // Below a plain file no folder can be made, whoever runs the test.
  const auto blocker = registry_.Dir().WriteFile("plain-file", "not a folder");
  // The first path has a plain file where a folder is needed, the second has a folder where the
  // database file is needed.
  for (const auto& unwritable : {blocker / "registry.db", registry_.Dir().Path()}) {
    registry_.PointAt(unwritable);
    EXPECT_EQ(RegisterClass(kSecond, u"Second"), REGDB_E_WRITEREGDB) << unwritable;
    EXPECT_EQ(CoUnregisterClassServer(kFirst), REGDB_E_WRITEREGDB) << unwritable;
  }
  registry_.PointBack();
  EXPECT_EQ(FileBytes(registry_.File()), before);
  EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kFirst, u"First"}));
}

// Uses no fixture, because this test needs LUMPLG_REGISTRY to name no file.
TEST(ClassRegistryLocation, DefaultsToTheUsersDataFolder) {
  struct Case {
    bool setXdgDataHome;
    std::filesystem::path below;  // where the registry is expected, below the temp folder
  };
  for (const Case& c : {Case{true, "data/lumplugin/registry.db"},
                        Case{false, "home/.local/share/lumplugin/registry.db"}}) {
    // Declared before the variables that point into it, so it is destroyed after they are.
    lum_test::TempDir dir;
    lum_test::ScopedEnv registry("LUMPLG_REGISTRY", "");  // empty counts as unset
    lum_test::ScopedEnv home("HOME", (dir.Path() / "home").string());
    // HOME is set in both cases, so the first one also shows that XDG_DATA_HOME takes precedence.
    lum_test::ScopedEnv xdg("XDG_DATA_HOME", c.setXdgDataHome
                                                 ? std::optional((dir.Path() / "data").string())
                                                 : std::nullopt);
    ASSERT_EQ(RegisterClass(kFirst, u"First"), S_OK);
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / c.below)) << c.below;
    EXPECT_THAT(ClassesOf(kCategory).classes, ElementsAre(RegisteredClass{kFirst, u"First"}));
  }
}

// Writers that run at once all land, each class once.
void ExpectAllRegistered(int writers, int classesEach) {
  const auto listed = ClassesOf(kCategory);
  ASSERT_EQ(listed.result, S_OK);
  // One counter per expected class: a lost class leaves a 0, a doubled one a 2.
  std::vector<int> seen(writers * classesEach, 0);
  // Data4[7] is the number given to RegisterNumbered. With at(), a number out of range throws
  // instead of writing past the vector.
  for (const auto& entry : listed.classes) ++seen.at(entry.clsid.Data4[7]);
  EXPECT_THAT(seen, ::testing::Each(1));
}

// The number has to fit in one byte or two classes would share a CLSID; the tests use 0 to 31.
HRESULT RegisterNumbered(int number) {
  return RegisterClass(MakeGuid(0xC1A5F000, static_cast<std::uint8_t>(number)), u"Concurrent");
}

constexpr int kWriters = 4;
constexpr int kClassesEach = 8;

// No registry file exists when the threads start, so they compete to create it as well as to write
// to it.
TEST_F(ClassRegistry, ThreadsWritingAtOnceAllLand) {
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes to slots of its own without a lock. A slot that is
  // not reached keeps E_FAIL and fails the check.
  std::vector<HRESULT> results(kWriters * kClassesEach, E_FAIL);
  for (int writer = 0; writer < kWriters; ++writer) {
    // The writer number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, writer] {
      for (int i = 0; i < kClassesEach; ++i) {
        // Gives each writer its own block of numbers: writer 2 at i = 3 registers 2 * 8 + 3 = 19.
        const int number = writer * kClassesEach + i;
        results[number] = RegisterNumbered(number);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(results, ::testing::Each(S_OK));
  ExpectAllRegistered(kWriters, kClassesEach);
}

TEST_F(ClassRegistry, ProcessesWritingAtOnceAllLand) {
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // A failed expectation in the child would be recorded only in the child's copy of the test
    // state, so the outcome travels back as its exit code.
    if (child == 0) {
      bool allRegistered = true;
      for (int i = 0; i < kClassesEach; ++i) {
        // The call stands before the &&, so the remaining classes are still registered after a
        // failure.
        allRegistered = RegisterNumbered(writer * kClassesEach + i) == S_OK && allRegistered;
      }
      _exit(allRegistered ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so WIFEXITED is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectAllRegistered(kWriters, kClassesEach);
}

}  // namespace
