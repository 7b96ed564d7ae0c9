// COM basics as Windows defines them: result codes, GUIDs and the fixed-width names a
// plug-in written against the Windows contract expects.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(_WIN32)
// On Windows the SDK defines all of it; the platform adds nothing the SDK has.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <comcat.h>
#include <objbase.h>
#include <windows.h>

// A result from its hexadecimal form: MakeHResult(0x80004005u) is E_FAIL.
constexpr HRESULT MakeHResult(std::uint32_t value) { return static_cast<HRESULT>(value); }
#else
using HRESULT = std::int32_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using boolean = std::uint8_t;  // one byte, as MIDL's boolean
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
// The SDK's names of the plug-in contract's types, so that one declaration of the contract
// serves both platforms; on Windows they are the SDK's own (long, wchar_t), of these sizes.
using LONG = std::int32_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// A result from its hexadecimal form: MakeHResult(0x80004005u) is E_FAIL.
constexpr HRESULT MakeHResult(std::uint32_t value) { return static_cast<HRESULT>(value); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_READREGDB = MakeHResult(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = MakeHResult(0x80040151u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CAT_E_CATIDNOEXIST = MakeHResult(0x80040160u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005u);
// "The object invoked has disconnected from its clients."
constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);
// "This operation returned because the timeout period expired."
constexpr HRESULT RPC_E_TIMEOUT = MakeHResult(0x8001011Fu);

// A Windows system error code as an HRESULT, as the macro of that name makes it.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                          : MakeHResult((error & 0xFFFFu) | 0x80070000u);
}
constexpr DWORD ERROR_LOCK_VIOLATION = 33;

// CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = 23;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline BOOL IsEqualGUID(const GUID& a, const GUID& b) { return a == b ? TRUE : FALSE; }
inline BOOL IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
using REFGUID = const GUID&;
using LPVOID = void*;

// The method declarations of COM code written for Windows; one calling convention here.
#define STDMETHODCALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Opaque handle of a message queue that the host makes (see messages.h).
struct HWND__;
using HWND = HWND__*;
#endif  // _WIN32

// The contract's texts (WCHAR) as the library's (char16_t) and back: the same UTF-16 units,
// wchar_t on Windows.
inline const char16_t* AsUtf16(const WCHAR* text) {
  return reinterpret_cast<const char16_t*>(text);
}
inline LPCWSTR AsWideText(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }
