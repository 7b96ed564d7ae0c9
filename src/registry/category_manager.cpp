/*
 * Turns a plug-in type into a category identifier, has the host's category manager list the
 * classes under it, and makes a descriptor of each. ListClasses is built on ListClassesChecked and
 * drops its error.
 */
#include "registry/category_manager.h"

#include "com/plugin_interfaces.h"
#include "host/comutils/category_manager.h"

KACPlgCategoryManager::~KACPlgCategoryManager() = default;

KCGenGUID KACPlgCategoryManager::CategoryOf(Plg::EPluginType type) {
  switch (type) {
    case Plg::ePluginTypeEventGenerator:
      return CATID_LumExternalEventGenerators;
    case Plg::ePluginTypeDataGenerator:
      return CATID_LumExternalDataGenerators;
    default:
      return KCGenGUID(KCGenGUID::eCreateModeNull);
  }
}

std::uint64_t KACPlgCategoryManager::ListClasses(Plg::EPluginType type,
                                                 std::vector<KACPlgPluginInfo>* list) const {
  // A failed read leaves the list as it was, so the caller cannot tell it from a category without
  // classes.
  std::u16string ignored;
  ListClassesChecked(type, list, &ignored);
  return list->size();
}

bool KACPlgCategoryManager::ListClassesChecked(Plg::EPluginType type,
                                               std::vector<KACPlgPluginInfo>* list,
                                               std::u16string* error) const {
  const KCCuCategoryManager categories;
  KCCuCategoryManager::ClassList classes;
  // The classes go into a local list first; the caller's list is touched only after the whole read
  // succeeded.
  if (!categories.GetClassesChecked(CategoryOf(type), &classes, error)) return false;
  for (const auto& [clsid, className] : classes) list->emplace_back(type, clsid, className);
  return true;
}
