// Fuzzes the class registry on a damaged database: the input is the registry file, then every
// lookup runs against it and one class is registered.
//
// A damaged file may name any library as a class's server. So that no input can load one,
// this program defines dlopen itself (the executable's definition wins over the C library's
// for every library of the process): it refuses every path. CoCreateInstance then runs its
// whole lookup and ends in CO_E_DLLNOTFOUND at worst. Startup proves the guard is in place.
//
// Checks: every lookup fails or succeeds cleanly (out-parameters null after a failure, texts
// terminated inside their task block, a reason given for every failure); no task block is left
// behind; the write either succeeds or leaves the file byte-identical.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_files.h"
#include "platform/com_api.h"
#include "platform/unknown.h"
#include "registry_ids.h"

namespace {

std::string g_lastLoadRequest;  // what the platform last asked dlopen for
int g_loadRequests = 0;

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::filesystem::path RegistryFile() { return lum_fuzz::Scratch().Path() / "registry.db"; }

// A text the platform allocated: terminated inside its block; freed here.
std::u16string TakeText(char16_t* text) {
  const std::size_t chars = CoTaskMemSize(text) / sizeof(char16_t);
  std::size_t length = 0;
  while (length < chars && text[length] != u'\0') ++length;
  Check(length < chars, "a returned text ends inside its block");
  std::u16string copy(text, length);
  CoTaskMemFree(text);
  return copy;
}

// A failing call leaves the reason why as the thread's last error text.
HRESULT Explained(HRESULT hr) {
  if (SUCCEEDED(hr)) return hr;
  char16_t* text = nullptr;
  Check(SUCCEEDED(CoGetLastErrorText(&text)), "the last error text can be read");
  Check(!TakeText(text).empty(), "a failed call says why");
  return hr;
}

void LookUpClass(REFCLSID clsid) {
  char16_t* progId = reinterpret_cast<char16_t*>(0xdeadbeef);
  if (SUCCEEDED(Explained(CoGetVersionIndependentProgId(clsid, &progId)))) {
    const std::u16string text = TakeText(progId);
    CLSID found{};
    if (!text.empty()) Explained(CLSIDFromProgID(text.c_str(), &found));
  } else {
    Check(progId == nullptr, "a failed ProgID lookup leaves no text");
  }
  void* object = reinterpret_cast<void*>(0xdeadbeef);
  const HRESULT created =
      Explained(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
  Check(FAILED(created) && object == nullptr, "no object comes from a registry without servers");
}

void LookUpEverything() {
  std::vector<CLSID> classes(std::begin(lum_fuzz::kSeedClasses), std::end(lum_fuzz::kSeedClasses));
  for (const CATID& catid : lum_fuzz::kSeedCategories) {
    Explained(CoEnumClassesOfCategory(
        catid,
        [](void* context, REFCLSID clsid, const char16_t* className) {
          Check(className != nullptr, "a visited class has a name");
          static_cast<std::vector<CLSID>*>(context)->push_back(clsid);
        },
        &classes));
    char16_t* name = reinterpret_cast<char16_t*>(0xdeadbeef);
    if (SUCCEEDED(Explained(CoGetCategoryName(catid, &name)))) {
      TakeText(name);
    } else {
      Check(name == nullptr, "a failed category lookup leaves no text");
    }
  }
  for (const CLSID& clsid : classes) LookUpClass(clsid);
  for (const char16_t* progId : lum_fuzz::kSeedProgIds) {
    CLSID clsid = lum_fuzz::kWrittenClass;
    if (FAILED(Explained(CLSIDFromProgID(progId, &clsid)))) {
      Check(clsid == GUID_NULL, "a failed ProgID lookup leaves the null class");
    }
  }
}

void WriteOneClass(std::string_view before) {
  const HRESULT hr = Explained(CoRegisterClassServer(lum_fuzz::kWrittenClass, u"Fuzz written",
                                                     u"Lum.FuzzWritten.1", u"Lum.FuzzWritten",
                                                     lum_fuzz::kMissingServer));
  if (FAILED(hr)) {
    Check(lum_fuzz::ReadBytes(RegistryFile()) == before,
          "a failed write leaves the file as it was");
  }
}

// Registers one class in an empty registry and creates it: the platform must come to the
// dlopen defined here, or the guard is not in place and the run stops before any input.
void ProveLoadGuard() {
  lum_fuzz::RemoveDatabase(RegistryFile());
  Check(SUCCEEDED(CoRegisterClassServer(lum_fuzz::kSeedClasses[0], u"Probe", u"", u"",
                                        lum_fuzz::kMissingServer)),
        "the probe class registers");
  void* object = nullptr;
  CoCreateInstance(lum_fuzz::kSeedClasses[0], nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
  Check(g_loadRequests == 1 && g_lastLoadRequest == lum_fuzz::kMissingServer,
        "server loading goes through the guard");
  lum_fuzz::RemoveDatabase(RegistryFile());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int /*mode*/) {
  ++g_loadRequests;
  g_lastLoadRequest = file != nullptr ? file : "";
  return nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LUMPLG_REGISTRY", RegistryFile().c_str(), 1);
  Check(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), "COM on the fuzzing thread");
  ProveLoadGuard();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  lum_fuzz::RemoveDatabase(RegistryFile());
  lum_fuzz::WriteBytes(RegistryFile(), bytes);

  CoTaskMemStats before{};
  CoTaskMemGetStats(&before);
  LookUpEverything();
  CoTaskMemStats after{};
  CoTaskMemGetStats(&after);
  Check(after.liveBlocks == before.liveBlocks, "lookups leave no task block behind");
  WriteOneClass(bytes);
  return 0;
}
