// The COM runtime of this platform: apartments, the task allocator, the class registry,
// in-process servers and self-registration. C linkage, Windows names and results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com_types.h"
#include "platform/export.h"
#include "platform/unknown.h"

extern "C" {

// On Windows, the SDK declares the functions that Windows has; the platform adds the others.
#if !defined(_WIN32)
// Counted per thread: the first call on a thread gives S_OK, later ones S_FALSE; each call
// that succeeded needs one CoUninitialize.
PLATFORM_API HRESULT CoInitializeEx(void* reserved, DWORD coInit);
PLATFORM_API void CoUninitialize();

// The task allocator. Blocks are tracked, so CoTaskMemSize and CoTaskMemFree refuse a
// pointer that is no live block: its size is 0 and freeing it does nothing.
PLATFORM_API void* CoTaskMemAlloc(std::size_t size);
PLATFORM_API void* CoTaskMemRealloc(void* block, std::size_t size);
PLATFORM_API void CoTaskMemFree(void* block);
#endif
// The size of a live block, as IMalloc::GetSize; 0 for null or a pointer that is no block.
// On Windows: 0 too for a pointer the task allocator disowns (IMalloc::DidAlloc).
PLATFORM_API std::size_t CoTaskMemSize(const void* block);

// Counters of the task allocator, for tests that check who frees what.
struct CoTaskMemStats {
  std::uint64_t allocations;
  std::uint64_t freeCalls;      // every CoTaskMemFree call, null included
  std::uint64_t nullFreeCalls;  // CoTaskMemFree(nullptr)
  std::uint64_t liveBlocks;
};
PLATFORM_API void CoTaskMemGetStats(CoTaskMemStats* stats);

#if !defined(_WIN32)
// Creates an object of a registered in-process server. The calling thread must have COM.
// A failure leaves *object null and says why in CoGetLastErrorText: the class that is not
// registered, the loader's message for a server that cannot be loaded, the server's result.
PLATFORM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                      void** object);
#endif

// Self-registration, called by a server's DllRegisterServer / DllUnregisterServer.
// serverPath may be null while CoRegisterServer runs: the server being registered is meant.
// Any other path must be absolute (E_INVALIDARG): it is stored as it is given, lexically
// normalised, and must name the same file from every working folder.
PLATFORM_API HRESULT CoRegisterClassServer(REFCLSID clsid, const char16_t* className,
                                           const char16_t* progId,
                                           const char16_t* versionIndependentProgId,
                                           const char* serverPath);
PLATFORM_API HRESULT CoRegisterCategory(const CATID& catid, const char16_t* name);
PLATFORM_API HRESULT CoRegisterClassImplCategory(REFCLSID clsid, const CATID& catid);
// Removes the class and the categories it implements.
PLATFORM_API HRESULT CoUnregisterClassServer(REFCLSID clsid);

// What regsvr32 does: loads the server, at its absolute and canonical path, and calls its
// DllRegisterServer or DllUnregisterServer. CO_E_DLLNOTFOUND when it is no loadable library,
// CO_E_ERRORINDLL when it lacks the export; otherwise the export's result.
PLATFORM_API HRESULT CoRegisterServer(const char* serverPath);
PLATFORM_API HRESULT CoUnregisterServer(const char* serverPath);

// CoRegisterServer that also tells, once the registration succeeded, each class it took over:
// one that was registered to another server path before and now belongs to this server.
using CoTakeoverVisitor = void (*)(void* context, REFCLSID clsid, const char* previousServerPath);
PLATFORM_API HRESULT CoRegisterServerEx(const char* serverPath, CoTakeoverVisitor onTakeover,
                                        void* context);

// The registry file: a registry that another process holds locked is waited for, 10 seconds
// or $LUMPLG_REGISTRY_WAIT_MS milliseconds, and then the call fails with
// HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION). A damaged or unreadable file fails with
// REGDB_E_READREGDB or REGDB_E_WRITEREGDB; only a registry that does not exist yet reads as
// empty. Every failure leaves SQLite's message as the thread's last error text.

// Visits the classes that implement a category, in registration order: all of them after the
// whole list was read, or none when the read fails. The texts are valid during the visit only.
using CoClassVisitor = void (*)(void* context, REFCLSID clsid, const char16_t* className);
PLATFORM_API HRESULT CoEnumClassesOfCategory(const CATID& catid, CoClassVisitor visitor,
                                             void* context);

// The registered version-independent ProgID, allocated with CoTaskMemAlloc, or
// REGDB_E_CLASSNOTREG and null. An empty ProgID is returned as an empty string.
PLATFORM_API HRESULT CoGetVersionIndependentProgId(REFCLSID clsid, char16_t** progId);

// The name a category was registered with, allocated with CoTaskMemAlloc.
PLATFORM_API HRESULT CoGetCategoryName(const CATID& catid, char16_t** name);

#if !defined(_WIN32)
// The class registered under a ProgID or a version-independent ProgID; CO_E_CLASSSTRING when
// none is.
PLATFORM_API HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid);
#endif

// The registry file in use now, allocated with CoTaskMemAlloc.
PLATFORM_API HRESULT CoGetRegistryPath(char16_t** path);

// Why the last failing call on this thread failed, as the loader or SQLite said it, allocated
// with CoTaskMemAlloc; an empty text when there is none. CoCreateInstance and the registry
// and registration functions of this header set it: each clears it when it starts and when it
// succeeds, and a failure always leaves a text. Ask right after the call that failed.
PLATFORM_API HRESULT CoGetLastErrorText(char16_t** text);

}  // extern "C"

#if defined(_WIN32)
// The library's texts are char16_t, the SDK's wchar_t: both UTF-16 on Windows.
inline HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid) {
  return ::CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId), clsid);
}
#endif

// Exported by every in-process server.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllRegisterServerFn = HRESULT (*)();
