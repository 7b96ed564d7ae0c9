/*
 * Stores and returns the fields of a descriptor without checking them or deriving one from
 * another. The constructors fill at most the type, class identifier and class name; the other
 * texts stay empty until their setters are called.
 */
#include "registry/plugin_info.h"

// An empty descriptor is recognizable by its type None and null identifier.
KACPlgPluginInfo::KACPlgPluginInfo()
    : m_type(Plg::ePluginTypeNone), m_clsid(KCGenGUID::eCreateModeNull) {}

// This is the form in which KACPlgCategoryManager creates its descriptors.
KACPlgPluginInfo::KACPlgPluginInfo(Plg::EPluginType type, const KCGenGUID& clsid,
                                   const std::u16string& className)
    : m_type(type), m_clsid(clsid), m_className(className) {}

KACPlgPluginInfo::KACPlgPluginInfo(const KACPlgPluginInfo& other) = default;

// Member-wise assignment copes with self-assignment and with arguments that alias members.
KACPlgPluginInfo& KACPlgPluginInfo::operator=(const KACPlgPluginInfo& other) = default;

KACPlgPluginInfo::~KACPlgPluginInfo() = default;

void KACPlgPluginInfo::SetType(Plg::EPluginType type) { m_type = type; }
Plg::EPluginType KACPlgPluginInfo::GetType() const { return m_type; }
void KACPlgPluginInfo::SetClsid(const KCGenGUID& clsid) { m_clsid = clsid; }
// The getters return copies, so a result stays valid after the descriptor changes or is destroyed.
// Being const, it cannot be moved from, and assigning it to another string copies once more.
const KCGenGUID KACPlgPluginInfo::GetClsid() const { return m_clsid; }
void KACPlgPluginInfo::SetClassName(const std::u16string& className) { m_className = className; }
const std::u16string KACPlgPluginInfo::GetClassName() const { return m_className; }
void KACPlgPluginInfo::SetDisplayName(const std::u16string& displayName) {
  m_displayName = displayName;
}
const std::u16string KACPlgPluginInfo::GetDisplayName() const { return m_displayName; }
void KACPlgPluginInfo::SetCompany(const std::u16string& company) { m_company = company; }
const std::u16string KACPlgPluginInfo::GetCompany() const { return m_company; }
void KACPlgPluginInfo::SetCopyright(const std::u16string& copyright) { m_copyright = copyright; }
const std::u16string KACPlgPluginInfo::GetCopyright() const { return m_copyright; }
void KACPlgPluginInfo::SetVersion(const std::u16string& version) { m_version = version; }
const std::u16string KACPlgPluginInfo::GetVersion() const { return m_version; }
