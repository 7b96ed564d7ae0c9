#include "registry/plugin_utils.h"

#include "host/comutils/utils.h"
#include "host/general/file_utils.h"

std::u16string KACPlgUtils::MakePluginPath(const std::u16string& basePath, const KCGenGUID& clsid) {
  // A ProgID is the plug-in's own text: it must name one folder right below the base.
  const std::u16string folderName =
      KCGenFileUtils::MakeFileNameCorrect(KCCuUtils::IndependentProgIdFromCLSID(clsid), u'_');
  return KCGenFileUtils::MakeNamePath(basePath, folderName);
}

std::u16string KACPlgUtils::CreatePluginPath(const std::u16string& basePath,
                                             const KCGenGUID& clsid) {
  const std::u16string folder = MakePluginPath(basePath, clsid);
  if (!KCGenFileUtils::DirectoryExists(folder)) KCGenFileUtils::Create_Directory(folder);
  return folder;
}
