// Internal to the Windows platform: the keys under which COM finds classes and ProgIDs, and
// the component categories manager.
#pragma once

#include <comcat.h>

#include <string>

#include "platform/com_types.h"

namespace platform_internal {

// An open registry key, closed when dropped.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  HKEY Get() const { return key_; }
  HKEY* Put() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring WideRegistryForm(const GUID& guid);

// Software\Classes of the machine, where Wine looks for classes too; of the user when the
// machine's may not be written.
HRESULT OpenWritableClasses(RegistryKey* classes);

// The default value of HKEY_CLASSES_ROOT\subKey, or of a named value under it. S_FALSE when the
// key exists without that value, REGDB_E_CLASSNOTREG (without a text) when there is no such
// key.
HRESULT ReadClassesValue(const std::wstring& subKey, const wchar_t* name, std::wstring* value);

// ICatRegister or ICatInformation, with COM for the call on a thread that has none.
class CategoryManager {
 public:
  CategoryManager();
  ~CategoryManager();
  CategoryManager(const CategoryManager&) = delete;
  CategoryManager& operator=(const CategoryManager&) = delete;

  HRESULT GetRegister(ICatRegister** manager);
  HRESULT GetInformation(ICatInformation** manager);

 private:
  bool initialized_;
};

}  // namespace platform_internal
