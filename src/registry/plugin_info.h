// KACPlgPluginInfo: the descriptor of one installed plug-in, a plain value.
#pragma once

#include <string>

#include "com/plugin_records.h"
#include "host/general/guid.h"
#include "lumplugin_export.h"

// Exported and with private data members, so adding or reordering members changes the layout that
// separately built callers rely on.
class LUMPLUGIN_EXPORT KACPlgPluginInfo {
 public:
  KACPlgPluginInfo();
  KACPlgPluginInfo(Plg::EPluginType type, const KCGenGUID& clsid, const std::u16string& className);
  // Because the copy operations are declared, the class has no implicit move: moving a descriptor,
  // as a growing vector does, copies its texts.
  KACPlgPluginInfo(const KACPlgPluginInfo& other);
  KACPlgPluginInfo& operator=(const KACPlgPluginInfo& other);
  // Virtual, so a derived descriptor can be deleted through a pointer to this class.
  virtual ~KACPlgPluginInfo();

  void SetType(Plg::EPluginType type);
  Plg::EPluginType GetType() const;
  void SetClsid(const KCGenGUID& clsid);
  const KCGenGUID GetClsid() const;
  void SetClassName(const std::u16string& className);
  const std::u16string GetClassName() const;
  void SetDisplayName(const std::u16string& displayName);
  const std::u16string GetDisplayName() const;
  void SetCompany(const std::u16string& company);
  const std::u16string GetCompany() const;
  void SetCopyright(const std::u16string& copyright);
  const std::u16string GetCopyright() const;
  void SetVersion(const std::u16string& version);
  const std::u16string GetVersion() const;

 private:
  Plg::EPluginType m_type;
  KCGenGUID m_clsid;
  std::u16string m_className;
  // This and the texts below are not filled by ListClasses.
  std::u16string m_displayName;
  std::u16string m_company;
  std::u16string m_copyright;
  std::u16string m_version;
};
