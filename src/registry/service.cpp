/*
 * Lists the installed plug-ins and opens them as COM objects behind wrappers. An enumeration gets
 * the class identifiers from the category manager, then opens each class through the same methods
 * a caller uses, copies what the plug-in reports into the descriptor and drops the wrapper again.
 * A plug-in that cannot be created therefore costs only its texts, not its place in the list. The
 * service itself holds nothing but its category manager, which it owns.
 */
#include "registry/service.h"

#include <iterator>

#include "host/comutils/category_manager.h"
#include "registry/category_manager.h"

namespace {

// Creates the plug-in with the kind's interface; a failure leaves the pointer null.
template <typename Interface>
ComPtr<Interface> CreatePlugin(const KCGenGUID& clsid, const IID& iid) {
  ComPtr<Interface> plugin;
  // The result is dropped, since a null pointer already tells the failure; iid must belong to
  // Interface, because the untyped out pointer hides a mismatch.
  CoCreateInstance(clsid.AsGUID(), nullptr, CLSCTX_ALL, iid, plugin.PutVoid());
  return plugin;
}

template <typename Wrapper>
void CompleteDescriptor(const std::shared_ptr<Wrapper>& wrapper, Plg::EPluginType type,
                        KACPlgPluginInfo* descriptor) {
  if (!wrapper->IsValid()) return;
  KACPlgPluginInfo reported;
  wrapper->GetPlugInInfo(&reported);
  // Fields are copied one by one, so the class identifier that the category manager gave stays in
  // the descriptor.
  descriptor->SetDisplayName(reported.GetDisplayName());
  descriptor->SetCompany(reported.GetCompany());
  descriptor->SetCopyright(reported.GetCopyright());
  descriptor->SetVersion(reported.GetVersion());
  descriptor->SetType(type);
}

// Completes the first count descriptors of the list, each plug-in created and released in turn.
void CompleteDescriptors(const KACPlgService& service, Plg::EPluginType type,
                         std::vector<KACPlgPluginInfo>* list, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    KACPlgPluginInfo& descriptor = (*list)[i];
    const KCGenGUID clsid = descriptor.GetClsid();
    if (type == Plg::ePluginTypeEventGenerator) {
      CompleteDescriptor(service.GetExternalEventGeneratorThread(clsid), type, &descriptor);
    } else if (type == Plg::ePluginTypeDataGenerator) {
      CompleteDescriptor(service.GetExternalDataGeneratorThread(clsid), type, &descriptor);
    }
  }
}

}  // namespace

KACPlgService::KACPlgService() : m_categoryManager(new KACPlgCategoryManager) {}

// Takes nothing from the source: the destructor deletes the manager, so two services must not
// share one pointer.
KACPlgService::KACPlgService(const KACPlgService&) : KACPlgService() {}

KACPlgService& KACPlgService::operator=(const KACPlgService&) { return *this; }

KACPlgService::~KACPlgService() { delete m_categoryManager; }

bool KACPlgService::Init() {
  KCCuCategoryManager categories;
  // Both results are stored before they are combined, so the second category is still tried when
  // the first fails.
  const bool events =
      categories.AddCategory(kLumEventGeneratorCategoryName, CATID_LumExternalEventGenerators);
  const bool data =
      categories.AddCategory(kLumDataGeneratorCategoryName, CATID_LumExternalDataGenerators);
  return events && data;
}

std::uint64_t KACPlgService::EnumPlugins(Plg::EPluginType type,
                                         std::vector<KACPlgPluginInfo>* list) const {
  const std::uint64_t count = GetCategoryManager()->ListClasses(type, list);
  CompleteDescriptors(*this, type, list, count);
  return count;
}

bool KACPlgService::EnumPluginsChecked(Plg::EPluginType type, std::vector<KACPlgPluginInfo>* list,
                                       std::u16string* error) const {
  // A list of its own keeps *list untouched until the read has succeeded, and limits the
  // completion to the classes just found, whatever *list held before.
  std::vector<KACPlgPluginInfo> found;
  if (!GetCategoryManager()->ListClassesChecked(type, &found, error)) return false;
  CompleteDescriptors(*this, type, &found, found.size());
  list->insert(list->end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  return true;
}

std::shared_ptr<KACPlgComWrapperEeg> KACPlgService::GetExternalEventGeneratorThread(
    const KCGenGUID& clsid) const {
  return std::make_shared<KACPlgComWrapperEeg>(new KACPlgComWrapperEegImpl(
      CreatePlugin<IExternalEventGenerator>(clsid, IID_IExternalEventGenerator)));
}

std::shared_ptr<KACPlgComWrapperEdg> KACPlgService::GetExternalDataGeneratorThread(
    const KCGenGUID& clsid) const {
  return std::make_shared<KACPlgComWrapperEdg>(new KACPlgComWrapperEdgImpl(
      CreatePlugin<IExternalDataGenerator>(clsid, IID_IExternalDataGenerator)));
}

KACPlgCategoryManager* KACPlgService::GetCategoryManager() { return m_categoryManager; }

const KACPlgCategoryManager* KACPlgService::GetCategoryManager() const { return m_categoryManager; }
