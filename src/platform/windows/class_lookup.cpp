// What the library asks of the registry: the classes of a category through ICatInformation,
// and names and ProgIDs from the keys COM keeps.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/com_api.h"
#include "platform/last_error.h"
#include "platform/registry_form.h"
#include "platform/windows/class_keys.h"
#include "platform/windows/wide_text.h"

namespace {

using platform_internal::CategoryManager;
using platform_internal::CopyToTaskMemory;
using platform_internal::Failure;
using platform_internal::ReadClassesValue;
using platform_internal::RegistryForm;
using platform_internal::ReportingCall;
using platform_internal::WideRegistryForm;

// The defaulted comparison covers both the id and the name, and vectors compare in order, so two
// reads agree only if they list the same classes with the same names in the same order.
struct CategoryClass {
  CLSID clsid;
  std::wstring className;
  bool operator==(const CategoryClass&) const = default;
};

bool Holds(const std::vector<CategoryClass>& classes, const CLSID& clsid) {
  return std::any_of(classes.begin(), classes.end(),
                     [&](const CategoryClass& known) { return known.clsid == clsid; });
}

// Appends to the list it is given and checks for duplicates there, so the caller passes an empty
// one. After a failure the list may hold part of the category.
HRESULT ReadClassesOnce(const CATID& catid, std::vector<CategoryClass>* classes) {
  // Declared first so that it outlives both interfaces, which are released before the function
  // returns.
  CategoryManager com;
  ICatInformation* information = nullptr;
  if (const HRESULT hr = com.GetInformation(&information); FAILED(hr)) return hr;
  CATID categories[] = {catid};
  IEnumCLSID* found = nullptr;
  HRESULT hr = information->EnumClassesOfCategories(1, categories, 0, nullptr, &found);
  information->Release();
  if (FAILED(hr) || found == nullptr) {
    // Success without an enumerator becomes E_UNEXPECTED, because the caller tests only for
    // failure codes.
    return Failure(FAILED(hr) ? hr : E_UNEXPECTED, "cannot list the classes of the category");
  }
  CLSID clsid{};
  ULONG fetched = 0;
  // The end of the list is S_FALSE, a success code; hr keeps the last result so that the return
  // below can tell the end from an error.
  while ((hr = found->Next(1, &clsid, &fetched)) == S_OK && fetched == 1) {
    if (Holds(*classes, clsid)) continue;
    std::wstring name;
    // A class whose key can no longer be read is left out. A key without a default value gives
    // S_FALSE, which passes, so that class stays with an empty name.
    if (FAILED(ReadClassesValue(L"CLSID\\" + WideRegistryForm(clsid), nullptr, &name))) continue;
    classes->push_back({clsid, std::move(name)});
  }
  found->Release();
  return FAILED(hr) ? Failure(hr, "cannot list the classes of the category") : S_OK;
}

// The enumerator walks the class keys by index, so a class that another program registers or
// removes meanwhile makes it list a class twice or skip one. Each class is kept once, and the
// read is repeated until two reads agree.
HRESULT ReadClassesOfCategory(const CATID& catid, std::vector<CategoryClass>* classes) {
  // Reads of {A, B}, {A} and {A} stop after the third and give {A}. If the fourth still differs
  // from the third, the fourth is returned as a success.
  constexpr int kMostReads = 4;
  std::vector<CategoryClass> previous;
  if (const HRESULT hr = ReadClassesOnce(catid, &previous); FAILED(hr)) return hr;
  for (int read = 1; read < kMostReads; ++read) {
    std::vector<CategoryClass> current;
    if (const HRESULT hr = ReadClassesOnce(catid, &current); FAILED(hr)) return hr;
    if (current == previous) break;
    previous = std::move(current);
  }
  *classes = std::move(previous);
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT CoEnumClassesOfCategory(const CATID& catid, CoClassVisitor visitor, void* context) {
  return ReportingCall([&] {
    if (visitor == nullptr) return Failure(E_POINTER, "no visitor given");
    std::vector<CategoryClass> classes;
    if (const HRESULT hr = ReadClassesOfCategory(catid, &classes); FAILED(hr)) return hr;
    // The visitor runs only after all reads have succeeded, so it never sees a partial list. The
    // name it gets belongs to the local vector and must be copied to outlast this call.
    for (const auto& found : classes) {
      visitor(context, found.clsid, reinterpret_cast<const char16_t*>(found.className.c_str()));
    }
    return S_OK;
  });
}

HRESULT CoGetVersionIndependentProgId(REFCLSID clsid, char16_t** progId) {
  return ReportingCall([&] {
    if (progId == nullptr) return Failure(E_POINTER, "no place for the ProgID given");
    *progId = nullptr;
    const std::wstring key = L"CLSID\\" + WideRegistryForm(clsid);
    std::wstring ignored;
    // The class key is tested first because a missing subkey gives the same code: here it means an
    // unknown class, below only a class without a ProgID, which yields an empty text and success.
    if (ReadClassesValue(key, nullptr, &ignored) == REGDB_E_CLASSNOTREG) {
      return Failure(REGDB_E_CLASSNOTREG,
                     "the class " + RegistryForm(clsid) + " is not registered");
    }
    std::wstring value;
    const HRESULT hr = ReadClassesValue(key + L"\\VersionIndependentProgID", nullptr, &value);
    if (FAILED(hr) && hr != REGDB_E_CLASSNOTREG) return hr;
    return CopyToTaskMemory(SUCCEEDED(hr) ? value : std::wstring(), progId);
  });
}

// On success the caller owns the text that the manager allocated and frees it with CoTaskMemFree.
HRESULT CoGetCategoryName(const CATID& catid, char16_t** name) {
  return ReportingCall([&] {
    if (name == nullptr) return Failure(E_POINTER, "no place for the name given");
    *name = nullptr;
    CategoryManager com;
    ICatInformation* information = nullptr;
    if (const HRESULT hr = com.GetInformation(&information); FAILED(hr)) return hr;
    LPWSTR description = nullptr;
    const HRESULT hr = information->GetCategoryDesc(const_cast<CATID&>(catid), 0x409, &description);
    information->Release();
    if (FAILED(hr) || description == nullptr) {
      // Null is allowed here, so one branch serves both a failed call and a success without a
      // text.
      CoTaskMemFree(description);
      return Failure(CAT_E_CATIDNOEXIST,
                     "the category " + RegistryForm(catid) + " is not registered");
    }
    *name = reinterpret_cast<char16_t*>(description);
    return S_OK;
  });
}

// The path is a constant, yet it is copied so that the caller can free it like the other texts.
HRESULT CoGetRegistryPath(char16_t** path) {
  return ReportingCall([&] {
    if (path == nullptr) return Failure(E_POINTER, "no place for the path given");
    *path = nullptr;
    return CopyToTaskMemory(L"HKEY_CLASSES_ROOT", path);
  });
}

}  // extern "C"
