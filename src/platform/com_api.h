// The COM runtime of this platform: apartments, the task allocator, the class registry,
// in-process servers and self-registration. C linkage, Windows names and results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com_types.h"
#include "platform/export.h"
#include "platform/unknown.h"

extern "C" {

// Counted per thread: the first call on a thread gives S_OK, later ones S_FALSE; each call
// that succeeded needs one CoUninitialize.
PLATFORM_API HRESULT CoInitializeEx(void* reserved, DWORD coInit);
PLATFORM_API void CoUninitialize();

// The task allocator. Blocks are tracked, so CoTaskMemSize and CoTaskMemFree refuse a
// pointer that is no live block: its size is 0 and freeing it does nothing.
PLATFORM_API void* CoTaskMemAlloc(std::size_t size);
PLATFORM_API void* CoTaskMemRealloc(void* block, std::size_t size);
PLATFORM_API void CoTaskMemFree(void* block);
// The size of a live block, as IMalloc::GetSize; 0 for null or a pointer that is no block.
PLATFORM_API std::size_t CoTaskMemSize(const void* block);

// Counters of the task allocator, for tests that check who frees what.
struct CoTaskMemStats {
  std::uint64_t allocations;
  std::uint64_t freeCalls;      // every CoTaskMemFree call, null included
  std::uint64_t nullFreeCalls;  // CoTaskMemFree(nullptr)
  std::uint64_t liveBlocks;
};
PLATFORM_API void CoTaskMemGetStats(CoTaskMemStats* stats);

// Creates an object of a registered in-process server. The calling thread must have COM.
// A failure leaves *object null.
PLATFORM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                      void** object);

// Self-registration, called by a server's DllRegisterServer / DllUnregisterServer.
// serverPath may be null while CoRegisterServer runs: the server being registered is meant.
PLATFORM_API HRESULT CoRegisterClassServer(REFCLSID clsid, const char16_t* className,
                                           const char16_t* progId,
                                           const char16_t* versionIndependentProgId,
                                           const char* serverPath);
PLATFORM_API HRESULT CoRegisterCategory(const CATID& catid, const char16_t* name);
PLATFORM_API HRESULT CoRegisterClassImplCategory(REFCLSID clsid, const CATID& catid);
// Removes the class and the categories it implements.
PLATFORM_API HRESULT CoUnregisterClassServer(REFCLSID clsid);

// What regsvr32 does: loads the server and calls its DllRegisterServer or
// DllUnregisterServer. CO_E_DLLNOTFOUND when it is no loadable library, CO_E_ERRORINDLL when
// it lacks the export; otherwise the export's result.
PLATFORM_API HRESULT CoRegisterServer(const char* serverPath);
PLATFORM_API HRESULT CoUnregisterServer(const char* serverPath);

// Visits the classes that implement a category, in registration order. A missing registry
// reads as empty. The texts are valid during the visit only.
using CoClassVisitor = void (*)(void* context, REFCLSID clsid, const char16_t* className);
PLATFORM_API HRESULT CoEnumClassesOfCategory(const CATID& catid, CoClassVisitor visitor,
                                             void* context);

// The registered version-independent ProgID, allocated with CoTaskMemAlloc, or
// REGDB_E_CLASSNOTREG and null. An empty ProgID is returned as an empty string.
PLATFORM_API HRESULT CoGetVersionIndependentProgId(REFCLSID clsid, char16_t** progId);

// The name a category was registered with, allocated with CoTaskMemAlloc.
PLATFORM_API HRESULT CoGetCategoryName(const CATID& catid, char16_t** name);

// The class registered under a ProgID or a version-independent ProgID; CO_E_CLASSSTRING when
// none is.
PLATFORM_API HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid);

// The registry file in use now, allocated with CoTaskMemAlloc.
PLATFORM_API HRESULT CoGetRegistryPath(char16_t** path);

}  // extern "C"

// Exported by every in-process server.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllRegisterServerFn = HRESULT (*)();
