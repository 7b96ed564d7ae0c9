// KACPlgUtils: the data folder in which each plug-in keeps its settings.
#pragma once

#include <string>

#include "host/general/guid.h"
#include "lumplugin_export.h"

class LUMPLUGIN_EXPORT KACPlgUtils {
 public:
  // The base folder joined with the plug-in's version-independent ProgID, made safe as a
  // single folder name. Looks at the registry, not at the disk.
  static std::u16string MakePluginPath(const std::u16string& basePath, const KCGenGUID& clsid);
  // As MakePluginPath; makes the folder when it is missing (a failure is not reported).
  static std::u16string CreatePluginPath(const std::u16string& basePath, const KCGenGUID& clsid);

 private:
  KACPlgUtils();
  ~KACPlgUtils();
};
