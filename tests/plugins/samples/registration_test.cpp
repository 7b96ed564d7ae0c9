/*
 * Holds each sample server to one row of expected values: what it put in the registry, which
 * interfaces its object gives, how it describes itself and which class ids its library refuses.
 * The fixture registers both servers before a test and unregisters them after it, so a test may
 * unregister one itself without spoiling the next. Where a call must fail, its out pointer starts
 * as a junk value, so a null afterwards proves that the callee cleared it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "plugins/samples/sample_plugins.h"
#include "support/registry_reader.h"
#include "support/server_library.h"

namespace lum_test {
namespace {

using ::testing::Contains;
using ::testing::Not;

struct SampleServer {
  const char* file;
  CLSID clsid;
  const char16_t* className;
  const char16_t* independentProgId;
  CATID category;
  const char16_t* categoryName;
  IID iid;
  // The interface of the other server's kind, which this server's object has to refuse.
  IID otherKindIid;
  const char16_t* displayName;
};

// The rows mirror each other: the iid of one is the otherKindIid of the other. A server added here
// must also join the lists in SamplePluginTest's SetUp and TearDown, or its class is not
// registered when the loops reach it.
const SampleServer kServers[] = {
    {kScriptedEventsServer, CLSID_ScriptedEvents, u"Scripted Events", u"Samples.ScriptedEvents",
     CATID_LumExternalEventGenerators, kLumEventGeneratorCategoryName, IID_IExternalEventGenerator,
     IID_IExternalDataGenerator, u"Scripted Events"},
    {kSyntheticSignalsServer, CLSID_SyntheticSignals, u"Synthetic Signals",
     u"Samples.SyntheticSignals", CATID_LumExternalDataGenerators, kLumDataGeneratorCategoryName,
     IID_IExternalDataGenerator, IID_IExternalEventGenerator, u"Synthetic Signals"},
};

class SampleRegistration : public SamplePluginTest {};

TEST_F(SampleRegistration, EachServerRegistersItsClassUnderItsCategory) {
  for (const SampleServer& server : kServers) {
    EXPECT_EQ(IndependentProgId(server.clsid).text, server.independentProgId) << server.file;
    EXPECT_EQ(CategoryName(server.category).text, server.categoryName) << server.file;
    const CategoryListing listing = ClassesOf(server.category);
    EXPECT_EQ(listing.result, S_OK);
    // Looks for the entry among others, since a registry that outlives the tests may list further
    // classes in the category.
    EXPECT_THAT(listing.classes, Contains(RegisteredClass{server.clsid, server.className}));
  }
}

TEST_F(SampleRegistration, UnregisteringRemovesTheClass) {
  for (const SampleServer& server : kServers) {
    ASSERT_EQ(CoUnregisterServer(server.file), S_OK) << server.file;
    EXPECT_THAT(ClassesOf(server.category).classes,
                Not(Contains(RegisteredClass{server.clsid, server.className})));
    void* object = reinterpret_cast<void*>(0xDEADBEEF);
    // Any failure code will do, but the pointer must come back null.
    EXPECT_TRUE(FAILED(CoCreateInstance(server.clsid, nullptr, CLSCTX_ALL, server.iid, &object)));
    EXPECT_EQ(object, nullptr);
  }
}

TEST_F(SampleRegistration, ObjectsGiveTheirKindsInterfaceOnly) {
  for (const SampleServer& server : kServers) {
    auto plugin = Create<IUnknown>(server.clsid, IID_IUnknown);
    ASSERT_TRUE(plugin) << server.file;
    void* object = reinterpret_cast<void*>(0xDEADBEEF);
    EXPECT_EQ(plugin->QueryInterface(server.otherKindIid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(plugin->QueryInterface(server.iid, &object), S_OK);
    // The successful query added a reference of its own, apart from the one plugin holds, so it is
    // given back here.
    static_cast<IUnknown*>(object)->Release();
  }
}

TEST_F(SampleRegistration, DescribeThemselves) {
  for (const SampleServer& server : kServers) {
    // Asks for the specific interface but keeps it as the common base, which both kinds share, so
    // one loop can serve both.
    auto plugin = Create<IExternalGenerator>(server.clsid, server.iid);
    ASSERT_TRUE(plugin) << server.file;
    // Zeroed, so a text the plug-in leaves unfilled reads as empty and fails below.
    KACPlgDescription description{};
    ASSERT_EQ(plugin->GetInfo(&description), S_OK);
    EXPECT_EQ(Text(description.displayName), server.displayName);
    EXPECT_EQ(Text(description.company), u"LUMPlugin Samples");
    EXPECT_FALSE(Text(description.copyright).empty());
    EXPECT_FALSE(Text(description.version).empty());
    EXPECT_EQ(plugin->GetInfo(nullptr), E_POINTER);
  }
}

TEST_F(SampleRegistration, ServersHandOutOnlyTheirOwnClass) {
  for (const SampleServer& server : kServers) {
    const ServerLibrary library(server.file);
    const auto getClassObject = library.Find<DllGetClassObjectFn>("DllGetClassObject");
    ASSERT_NE(getClassObject, nullptr) << server.file;
    void* factory = reinterpret_cast<void*>(0xDEADBEEF);
    // A category id is a GUID like a class id but names no class of the server, so it stands for
    // an unknown class.
    EXPECT_EQ(getClassObject(server.category, IID_IClassFactory, &factory),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
  }
}

}  // namespace
}  // namespace lum_test
