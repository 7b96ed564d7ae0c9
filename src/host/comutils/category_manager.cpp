/*
 * Passes category calls on to the platform's COM registry and turns the answers into the library's
 * own GUIDs and strings. GetClasses is GetClassesChecked with the error text dropped, so its
 * caller cannot tell a failed read from a category without classes.
 */
#include "host/comutils/category_manager.h"

#include "host/comutils/utils.h"
#include "platform/com_api.h"

KCCuCategoryManager::KCCuCategoryManager() = default;

KCCuCategoryManager::~KCCuCategoryManager() = default;

bool KCCuCategoryManager::AddCategory(const std::u16string& name, const KCGenGUID& catid) {
  return SUCCEEDED(CoRegisterCategory(catid.AsGUID(), name.c_str()));
}

KCCuCategoryManager::ClassList KCCuCategoryManager::GetClasses(const KCGenGUID& catid) const {
  ClassList classes;
  std::u16string ignored;
  GetClassesChecked(catid, &classes, &ignored);
  return classes;
}

bool KCCuCategoryManager::GetClassesChecked(const KCGenGUID& catid, ClassList* classes,
                                            std::u16string* error) const {
  // Collected apart and appended only after success, so that an enumeration failing midway leaves
  // the caller's list as it was.
  ClassList read;
  const auto collect = [](void* context, REFCLSID clsid, const char16_t* className) {
    static_cast<ClassList*>(context)->emplace_back(
        KCGenGUID(clsid), className == nullptr ? std::u16string() : std::u16string(className));
  };
  if (FAILED(CoEnumClassesOfCategory(catid.AsGUID(), collect, &read))) {
    *error = KCCuUtils::GetLastErrorText();
    return false;
  }
  classes->insert(classes->end(), read.begin(), read.end());
  return true;
}
