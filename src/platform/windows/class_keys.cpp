/*
 * Opens and reads the class keys of the Windows registry and creates the system's component
 * categories manager. Writing goes through HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER, while reading
 * goes through HKEY_CLASSES_ROOT, which merges the two, so a class is found whichever one took it.
 */
#include "platform/windows/class_keys.h"

#include "platform/last_error.h"
#include "platform/registry_form.h"
#include "platform/windows/wide_text.h"

namespace platform_internal {

std::wstring WideRegistryForm(const GUID& guid) { return WideFromUtf8(RegistryForm(guid)); }

HRESULT OpenWritableClasses(RegistryKey* classes) {
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, classes->Put(), nullptr);
  // Only a denied access falls back to the user's key; other errors are reported as they are.
  if (status == ERROR_ACCESS_DENIED) {
    status = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, classes->Put(), nullptr);
  }
  if (status != ERROR_SUCCESS) {
    return Failure(REGDB_E_WRITEREGDB,
                   "cannot open Software\\Classes for writing: error " + std::to_string(status));
  }
  return S_OK;
}

HRESULT ReadClassesValue(const std::wstring& subKey, const wchar_t* name, std::wstring* value) {
  RegistryKey key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) {
    return REGDB_E_CLASSNOTREG;
  }
  DWORD type = 0;
  DWORD bytes = 0;
  // This first query only gets type and size. A value of another type, REG_EXPAND_SZ included,
  // counts as absent.
  if (RegQueryValueExW(key.Get(), name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    value->clear();
    return S_FALSE;
  }
  // One spare character: "abc" stored with its terminator is 8 bytes, giving a buffer of 5
  // characters; the second query sets bytes back to 8, and trimming leaves 3.
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                       &bytes) != ERROR_SUCCESS) {
    return Failure(REGDB_E_READREGDB, "cannot read HKEY_CLASSES_ROOT\\" + Utf8FromWide(subKey));
  }
  // The stored value need not end with its terminator.
  text.resize(bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  *value = std::move(text);
  return S_OK;
}

// S_FALSE, for a thread already initialized this way, also succeeds and needs its CoUninitialize.
// RPC_E_CHANGED_MODE means the thread has another apartment, which must stay.
CategoryManager::CategoryManager()
    : initialized_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}

// Must run on the constructing thread, after the interfaces obtained are released.
CategoryManager::~CategoryManager() {
  if (initialized_) CoUninitialize();
}

HRESULT CategoryManager::GetRegister(ICatRegister** manager) {
  const HRESULT hr =
      CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                       IID_ICatRegister, reinterpret_cast<void**>(manager));
  if (FAILED(hr)) return Failure(hr, "the component categories manager is not available");
  return hr;
}

HRESULT CategoryManager::GetInformation(ICatInformation** manager) {
  const HRESULT hr =
      CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                       IID_ICatInformation, reinterpret_cast<void**>(manager));
  if (FAILED(hr)) return Failure(hr, "the component categories manager is not available");
  return hr;
}

}  // namespace platform_internal
