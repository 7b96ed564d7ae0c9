// Registration as COM keeps it: CLSID\{...} with its InprocServer32, ProgID and
// VersionIndependentProgID, the ProgIDs' own keys, and categories through ICatRegister.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/class_registry_store.h"
#include "platform/com_api.h"
#include "platform/last_error.h"
#include "platform/windows/class_keys.h"
#include "platform/windows/wide_text.h"

namespace {

using platform_internal::CategoryManager;
using platform_internal::Failure;
using platform_internal::ModuleBeingRegistered;
using platform_internal::RegistryKey;
using platform_internal::ReportingCall;
using platform_internal::Utf8FromWide;
using platform_internal::WideFromUtf8;
using platform_internal::WideRegistryForm;

// The path is relative to the classes root, which is how both ReadClassesValue and the writable
// key take it.
std::wstring ClassKey(REFCLSID clsid) { return L"CLSID\\" + WideRegistryForm(clsid); }

// Creates the key when it is absent and opens it otherwise. A null name writes the key's default
// value. Each failure becomes REGDB_E_WRITEREGDB, with the system's error number kept only in the
// message.
HRESULT SetText(HKEY classes, const std::wstring& subKey, const wchar_t* name,
                const std::wstring& value) {
  RegistryKey key;
  LSTATUS status = RegCreateKeyExW(classes, subKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                   key.Put(), nullptr);
  if (status == ERROR_SUCCESS) {
    // REG_SZ data is counted in bytes with its terminating null: "Both" has 4 characters, so (4 +
    // 1) * 2 = 10 bytes are written.
    status =
        RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  if (status != ERROR_SUCCESS) {
    return Failure(REGDB_E_WRITEREGDB,
                   "cannot write " + Utf8FromWide(subKey) + ": error " + std::to_string(status));
  }
  return S_OK;
}

// A ProgID's own key, pointing back at its class.
HRESULT WriteProgId(HKEY classes, const std::wstring& progId, const std::wstring& className,
                    const std::wstring& clsid, const std::wstring& currentVersion) {
  if (progId.empty()) return S_OK;
  if (const HRESULT hr = SetText(classes, progId, nullptr, className); FAILED(hr)) return hr;
  if (const HRESULT hr = SetText(classes, progId + L"\\CLSID", nullptr, clsid); FAILED(hr)) {
    return hr;
  }
  // CurVer leads from a version-independent ProgID to the current one. The versioned ProgID passes
  // an empty text here, and a ProgID equal to its current version would only point at itself.
  if (currentVersion.empty() || currentVersion == progId) return S_OK;
  return SetText(classes, progId + L"\\CurVer", nullptr, currentVersion);
}

// Only a ProgID that still names this class goes with it.
void RemoveProgIdOf(HKEY classes, REFCLSID clsid, const wchar_t* valueName) {
  // The ProgID is looked up in the class's own key, so this must run before that key or its ProgID
  // subkeys are deleted.
  std::wstring progId;
  if (platform_internal::ReadClassesValue(ClassKey(clsid) + L"\\" + valueName, nullptr, &progId) !=
          S_OK ||
      progId.empty()) {
    return;
  }
  std::wstring owner;
  // Another class may have been registered under the same ProgID since. Its CLSID subkey then
  // names that class, and deleting the tree would break the other registration.
  if (platform_internal::ReadClassesValue(progId + L"\\CLSID", nullptr, &owner) == S_OK &&
      owner == WideRegistryForm(clsid)) {
    RegDeleteTreeW(classes, progId.c_str());
  }
}

// The exported functions accept null texts; from here on null and empty mean the same, namely not
// given.
std::wstring Text(const char16_t* text) {
  return text != nullptr ? std::wstring(platform_internal::AsWide(text)) : std::wstring();
}

// The server that called in: its registration's own, or the module the caller's code lies in,
// as when the SDK's regsvr32 runs DllRegisterServer.
HRESULT ServerPathToStore(const char* serverPath, const void* caller, std::wstring* stored) {
  // The module whose registration is running takes precedence over the caller's address, which is
  // used only when there is no such module.
  if (serverPath == nullptr) {
    if (const auto* module = ModuleBeingRegistered::Current(); module != nullptr) {
      *stored = WideFromUtf8(module->Path());
      return S_OK;
    }
    HMODULE module = nullptr;
    std::wstring path(MAX_PATH, L'\0');
    // With the FROM_ADDRESS flag the second argument is not a name but any address inside the
    // module, here the return address taken in CoRegisterClassServer.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(caller), &module)) {
      return Failure(E_INVALIDARG, "no server path given, and no server is being registered");
    }
    // The function returns the length without the terminating null, so the resize cuts the buffer
    // down to the path itself.
    path.resize(GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
    *stored = std::filesystem::path(path).lexically_normal().wstring();
    return S_OK;
  }
  const std::filesystem::path path(WideFromUtf8(serverPath));
  // A relative path is refused because it would mean a different file in each process, depending
  // on its current directory.
  if (!path.is_absolute()) {
    return Failure(E_INVALIDARG,
                   "the server path '" + std::string(serverPath) + "' is not an absolute path");
  }
  *stored = path.lexically_normal().wstring();
  return S_OK;
}

// Works in a fixed order: it remembers the previous server, removes the old ProgIDs, writes the
// new values and only then reports a takeover, so a registration that failed on the way reports
// none.
HRESULT RegisterClassServer(REFCLSID clsid, const std::wstring& className,
                            const std::wstring& progId, const std::wstring& independentProgId,
                            const std::wstring& serverPath) {
  RegistryKey classes;
  if (const HRESULT hr = platform_internal::OpenWritableClasses(&classes); FAILED(hr)) return hr;
  const std::wstring clsidText = WideRegistryForm(clsid);
  const std::wstring key = ClassKey(clsid);
  std::wstring previousPath;
  // Must be read before the loop below overwrites it. The path is needed at the end to tell
  // whether another server held the class.
  const bool registeredBefore = platform_internal::ReadClassesValue(key + L"\\InprocServer32",
                                                                    nullptr, &previousPath) == S_OK;
  // Both calls read the subkeys that the next two lines delete, so they come first. If a class
  // moves from ProgID A.B.1 to A.B.2, the key A.B.1 goes here, provided it still names this class;
  // otherwise it would stay behind and lead to the class.
  RemoveProgIdOf(classes.Get(), clsid, L"ProgID");
  RemoveProgIdOf(classes.Get(), clsid, L"VersionIndependentProgID");
  // Removing the subkeys as well keeps an old ProgID from surviving a registration that gives
  // none. On a first registration they do not exist, and that is no error.
  RegDeleteKeyW(classes.Get(), (key + L"\\ProgID").c_str());
  RegDeleteKeyW(classes.Get(), (key + L"\\VersionIndependentProgID").c_str());
  // A ProgID that is not given gets no key.
  const struct {
    std::wstring subKey;
    // Null stands for the key's default value.
    const wchar_t* name;
    std::wstring text;
    // An optional entry is skipped when its text is empty; the others are written even then, as an
    // empty class name is.
    bool optional;
  } values[] = {
      {key, nullptr, className, false},
      {key + L"\\InprocServer32", nullptr, serverPath, false},
      // Plug-ins are called on the host's worker threads, which are in the multithreaded
      // apartment, and have no proxies.
      {key + L"\\InprocServer32", L"ThreadingModel", L"Both", false},
      {key + L"\\ProgID", nullptr, progId, true},
      {key + L"\\VersionIndependentProgID", nullptr, independentProgId, true},
  };
  for (const auto& value : values) {
    if (value.optional && value.text.empty()) continue;
    if (const HRESULT hr = SetText(classes.Get(), value.subKey, value.name, value.text);
        FAILED(hr)) {
      return hr;
    }
  }
  // The versioned ProgID is written without a current version, the independent one below with
  // progId as its own. For A.B.1 and A.B this gives A.B\CurVer = A.B.1.
  if (const HRESULT hr = WriteProgId(classes.Get(), progId, className, clsidText, {}); FAILED(hr)) {
    return hr;
  }
  if (const HRESULT hr =
          WriteProgId(classes.Get(), independentProgId, className, clsidText, progId);
      FAILED(hr)) {
    return hr;
  }
  // A takeover is noted only while a module is being registered and only if the class had a server
  // at another path. The comparison ignores case, as Windows file names do, so registering the
  // same file again is no takeover.
  auto* module = ModuleBeingRegistered::Current();
  if (module != nullptr && registeredBefore &&
      _wcsicmp(previousPath.c_str(), serverPath.c_str()) != 0) {
    module->NoteTakeover({clsid, Utf8FromWide(previousPath)});
  }
  return S_OK;
}

// The categories a class implements, as its key lists them.
std::vector<CATID> ImplementedCategories(REFCLSID clsid) {
  std::vector<CATID> categories;
  RegistryKey key;
  const std::wstring subKey = ClassKey(clsid) + L"\\Implemented Categories";
  // A class without this subkey simply has no categories. A key that cannot be opened gives the
  // same empty list.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) {
    return categories;
  }
  wchar_t name[64];
  for (DWORD index = 0;; ++index) {
    // The call replaces the length with that of the name it found, so the full room has to be set
    // again in each round.
    DWORD length = static_cast<DWORD>(std::size(name));
    if (RegEnumKeyExW(key.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    CATID catid{};
    // The subkeys are named by category identifiers in braces; a name that does not parse as one
    // is passed over.
    if (SUCCEEDED(CLSIDFromString(name, &catid))) categories.push_back(catid);
  }
  return categories;
}

// Succeeds without changes for a class that is not registered or that belongs to another server
// than the one being unregistered. Otherwise the categories and ProgIDs go first and the class key
// last, because both are found through that key.
HRESULT UnregisterClassServer(REFCLSID clsid) {
  auto* module = ModuleBeingRegistered::Current();
  std::wstring owner;
  const HRESULT found =
      platform_internal::ReadClassesValue(ClassKey(clsid) + L"\\InprocServer32", nullptr, &owner);
  // A class key without a server path still counts as registered and is removed. The second read
  // may reuse owner, since the path comparison below looks at it only when the first read
  // succeeded.
  if (found == REGDB_E_CLASSNOTREG &&
      platform_internal::ReadClassesValue(ClassKey(clsid), nullptr, &owner) ==
          REGDB_E_CLASSNOTREG) {
    return S_OK;
  }
  // During an unregistration only a class of the server being unregistered goes.
  if (module != nullptr && found == S_OK &&
      _wcsicmp(owner.c_str(), WideFromUtf8(module->Path()).c_str()) != 0) {
    return S_OK;
  }
  // The manager is asked for only when there is something to remove, so a class without categories
  // does not depend on it.
  if (std::vector<CATID> categories = ImplementedCategories(clsid); !categories.empty()) {
    CategoryManager com;
    ICatRegister* manager = nullptr;
    if (const HRESULT hr = com.GetRegister(&manager); FAILED(hr)) return hr;
    const HRESULT hr = manager->UnRegisterClassImplCategories(
        clsid, static_cast<ULONG>(categories.size()), categories.data());
    manager->Release();
    if (FAILED(hr)) return Failure(hr, "cannot remove the categories of the class");
  }
  RegistryKey classes;
  if (const HRESULT hr = platform_internal::OpenWritableClasses(&classes); FAILED(hr)) return hr;
  // These read the ProgIDs from the class key, which the next step deletes with all its subkeys.
  RemoveProgIdOf(classes.Get(), clsid, L"ProgID");
  RemoveProgIdOf(classes.Get(), clsid, L"VersionIndependentProgID");
  const LSTATUS status = RegDeleteTreeW(classes.Get(), ClassKey(clsid).c_str());
  // A key that is already gone is the wanted result, so it counts as success.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return Failure(REGDB_E_WRITEREGDB, "cannot remove the class: error " + std::to_string(status));
  }
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT CoRegisterClassServer(REFCLSID clsid, const char16_t* className, const char16_t* progId,
                              const char16_t* versionIndependentProgId, const char* serverPath) {
  // The address must be taken here and not in the lambda, where it would lie in the code that runs
  // the lambda and no longer in the module that called this function.
  const void* caller = __builtin_return_address(0);
  return ReportingCall([&] {
    std::wstring path;
    if (const HRESULT hr = ServerPathToStore(serverPath, caller, &path); FAILED(hr)) return hr;
    return RegisterClassServer(clsid, Text(className), Text(progId), Text(versionIndependentProgId),
                               path);
  });
}

HRESULT CoRegisterCategory(const CATID& catid, const char16_t* name) {
  return ReportingCall([&] {
    CategoryManager com;
    ICatRegister* manager = nullptr;
    if (const HRESULT hr = com.GetRegister(&manager); FAILED(hr)) return hr;
    std::wstring description = Text(name).substr(0, 127);  // CATEGORYINFO's room
    CATEGORYINFO info{};
    info.catid = catid;
    info.lcid = 0x409;
    // copy writes no terminator; the zeroed structure supplies it. The description has room for
    // 128 characters, so a name of 200 keeps its first 127 and the last place stays null.
    description.copy(info.szDescription, description.size());
    const HRESULT hr = manager->RegisterCategories(1, &info);
    manager->Release();
    return FAILED(hr) ? Failure(hr, "cannot register the category") : S_OK;
  });
}

// The category ends up under the class's Implemented Categories key, from which
// UnregisterClassServer later collects what it has to remove.
HRESULT CoRegisterClassImplCategory(REFCLSID clsid, const CATID& catid) {
  return ReportingCall([&] {
    CategoryManager com;
    ICatRegister* manager = nullptr;
    if (const HRESULT hr = com.GetRegister(&manager); FAILED(hr)) return hr;
    CATID categories[] = {catid};
    const HRESULT hr = manager->RegisterClassImplCategories(clsid, 1, categories);
    manager->Release();
    return FAILED(hr) ? Failure(hr, "cannot register the class's category") : S_OK;
  });
}

HRESULT CoUnregisterClassServer(REFCLSID clsid) {
  return ReportingCall([&] { return UnregisterClassServer(clsid); });
}

}  // extern "C"
