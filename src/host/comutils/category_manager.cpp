#include "host/comutils/category_manager.h"

#include "platform/com_api.h"

KCCuCategoryManager::KCCuCategoryManager() = default;

KCCuCategoryManager::~KCCuCategoryManager() = default;

bool KCCuCategoryManager::AddCategory(const std::u16string& name, const KCGenGUID& catid) {
  return SUCCEEDED(CoRegisterCategory(catid.AsGUID(), name.c_str()));
}

KCCuCategoryManager::ClassList KCCuCategoryManager::GetClasses(const KCGenGUID& catid) const {
  ClassList classes;
  const auto collect = [](void* context, REFCLSID clsid, const char16_t* className) {
    static_cast<ClassList*>(context)->emplace_back(
        KCGenGUID(clsid), className == nullptr ? std::u16string() : std::u16string(className));
  };
  // A read that failed part way gives nothing rather than a partial list.
  if (FAILED(CoEnumClassesOfCategory(catid.AsGUID(), collect, &classes))) classes.clear();
  return classes;
}
