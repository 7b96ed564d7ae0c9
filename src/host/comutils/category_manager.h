// KCCuCategoryManager: the component categories of the class registry.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/comutils/export.h"
#include "host/general/guid.h"

class COMUTILSU_EXPORT KCCuCategoryManager {
 public:
  using ClassList = std::vector<std::pair<KCGenGUID, std::u16string>>;

  KCCuCategoryManager();
  virtual ~KCCuCategoryManager();

  // Registers the category; true on success.
  bool AddCategory(const std::u16string& name, const KCGenGUID& catid);
  // The classes that implement the category, with their class names, in registration order
  // (on Windows in the registry's order, by CLSID). Empty when the registry cannot be read.
  ClassList GetClasses(const KCGenGUID& catid) const;
  // Appends the whole class list, or nothing: false, with the platform's reason in *error,
  // when the registry cannot be read (locked past the wait, damaged).
  bool GetClassesChecked(const KCGenGUID& catid, ClassList* classes, std::u16string* error) const;
};
