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
  const KCCuCategoryManager categories;
  for (const auto& [clsid, className] : categories.GetClasses(CategoryOf(type))) {
    list->emplace_back(type, clsid, className);
  }
  return list->size();
}
