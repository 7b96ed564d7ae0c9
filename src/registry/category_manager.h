// KACPlgCategoryManager: from a plug-in kind to the descriptors of its registered classes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "com/plugin_records.h"
#include "lumplugin_export.h"
#include "registry/plugin_info.h"

class LUMPLUGIN_EXPORT KACPlgCategoryManager {
 public:
  KACPlgCategoryManager() = default;
  virtual ~KACPlgCategoryManager();

  // The category of a kind; a null identifier for any other type.
  static KCGenGUID CategoryOf(Plg::EPluginType type);
  // Appends one descriptor per class of the kind's category, in registration order, with the
  // requested type; returns the list's size.
  std::uint64_t ListClasses(Plg::EPluginType type, std::vector<KACPlgPluginInfo>* list) const;
  // As ListClasses, but all of the kind's classes or none: false, with the platform's reason
  // in *error and the list unchanged, when the class list cannot be read.
  bool ListClassesChecked(Plg::EPluginType type, std::vector<KACPlgPluginInfo>* list,
                          std::u16string* error) const;
};
