// KACPlgService: the installed plug-ins. Registers the two component categories, lists the
// plug-ins of a kind, and opens one by its class identifier. The calling thread must have
// COM initialised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com/wrappers.h"
#include "lumplugin_export.h"
#include "registry/plugin_info.h"

class KACPlgCategoryManager;

class LUMPLUGIN_EXPORT KACPlgService {
 public:
  KACPlgService();
  // A copy has a category manager of its own (it keeps no state).
  KACPlgService(const KACPlgService& other);
  KACPlgService& operator=(const KACPlgService& other);
  virtual ~KACPlgService();

  // Registers "Lum External Event Generators", then "Lum External Data Generators"; true
  // when both were registered.
  static bool Init();

  // Appends a descriptor per registered class of the kind, completed with what the plug-in
  // reports of itself; returns the list's size.
  std::uint64_t EnumPlugins(Plg::EPluginType type, std::vector<KACPlgPluginInfo>* list) const;
  // As EnumPlugins, but appends the kind's whole set or nothing: false, with the platform's
  // reason in *error, when the kind's class list cannot be read (the registry locked past the
  // wait, damaged). A plug-in that cannot be created is listed with empty texts, as there;
  // why it cannot is told by KCCuUtils::GetLastErrorText right after opening it.
  bool EnumPluginsChecked(Plg::EPluginType type, std::vector<KACPlgPluginInfo>* list,
                          std::u16string* error) const;

  // Never empty; invalid when the plug-in cannot be created with the kind's interface.
  std::shared_ptr<KACPlgComWrapperEeg> GetExternalEventGeneratorThread(
      const KCGenGUID& clsid) const;
  std::shared_ptr<KACPlgComWrapperEdg> GetExternalDataGeneratorThread(const KCGenGUID& clsid) const;

 protected:
  KACPlgCategoryManager* GetCategoryManager();
  const KACPlgCategoryManager* GetCategoryManager() const;

 private:
  KACPlgCategoryManager* m_categoryManager;
};
