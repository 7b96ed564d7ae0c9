/*
 * Puts the operations common to both plug-in kinds behind results that cannot throw. Each one
 * takes the raw pointer from Plugin() and makes its COM call inside a lambda given to Succeeds,
 * which turns a null plug-in, a failing HRESULT or an exception into false. Arguments are
 * translated to the plug-in's codes, texts and date structure on the way in, and its status code
 * and description are translated back on the way out.
 */
#include "com/wrapper_base.h"

#include <cstring>

#include "host/comutils/utils.h"
#include "registry/plugin_info.h"

KACPlgComWrapperBase::KACPlgComWrapperBase(ComPtr<IExternalGenerator> plugin)
    : m_plugin(std::move(plugin)) {}

KACPlgComWrapperBase::~KACPlgComWrapperBase() = default;

bool KACPlgComWrapperBase::IsValid() const noexcept { return static_cast<bool>(m_plugin); }

// An unknown code becomes Undefined, not Error; GetStatus keeps Error for a call that failed.
Plg::EStatus KACPlgComWrapperBase::StatusFromCode(std::int32_t code) {
  switch (code) {
    case kPlgStatusNotReady:
      return Plg::eStatusNotReady;
    case kPlgStatusReady:
      return Plg::eStatusReady;
    default:
      return Plg::eStatusUndefined;
  }
}

std::int32_t KACPlgComWrapperBase::PluginCode(Plg::ENotification notification) {
  switch (notification) {
    case Plg::eNotifyNew:
      return kPlgNotifyNew;
    case Plg::eNotifyPreStart:
      return kPlgNotifyPreStart;
    case Plg::eNotifyStart:
      return kPlgNotifyStart;
    case Plg::eNotifyPostStart:
      return kPlgNotifyPostStart;
    case Plg::eNotifyShowWindow:
      return kPlgNotifyShowWindow;
    case Plg::eNotifyHideWindow:
      return kPlgNotifyHideWindow;
    case Plg::eNotifyPreStop:
      return kPlgNotifyPreStop;
    case Plg::eNotifyPostStop:
      return kPlgNotifyPostStop;
    case Plg::eNotifyPreClose:
      return kPlgNotifyPreClose;
    case Plg::eNotifyClose:
      return kPlgNotifyClose;
    default:  // the host's Stop, and any value without a code
      return kPlgNotifyStop;
  }
}

Plg::EStatus KACPlgComWrapperBase::GetStatus() const noexcept {
  // Preset, so that a plug-in which reports success without writing the code does not leave an
  // indeterminate value to be read.
  LONG code = -1;
  IExternalGenerator* plugin = Plugin();
  if (!Succeeds(plugin, [&] { return plugin->GetStatus(&code); })) return Plg::eStatusError;
  return StatusFromCode(code);
}

bool KACPlgComWrapperBase::GetPlugInInfo(KACPlgPluginInfo* info) const noexcept {
  if (info == nullptr) return false;
  IExternalGenerator* plugin = Plugin();
  KACPlgDescription description;
  // Fields the plug-in leaves unwritten are then read as zeros instead of stack contents.
  std::memset(&description, 0, sizeof description);
  if (!Succeeds(plugin, [&] { return plugin->GetInfo(&description); })) return false;
  // The conversions and setters run outside Succeeds, so they need a handler of their own: an
  // exception leaving a noexcept method ends the process.
  try {
    info->SetDisplayName(
        KCCuUtils::ConvertC2NString(AsUtf16(description.displayName), kPlgTextLength));
    info->SetCompany(KCCuUtils::ConvertC2NString(AsUtf16(description.company), kPlgTextLength));
    info->SetCopyright(KCCuUtils::ConvertC2NString(AsUtf16(description.copyright), kPlgTextLength));
    info->SetVersion(KCCuUtils::ConvertC2NString(AsUtf16(description.version), kPlgTextLength));
  } catch (...) {
    return false;
  }
  return true;
}

bool KACPlgComWrapperBase::SetMode(bool record) noexcept {
  IExternalGenerator* plugin = Plugin();
  return Succeeds(plugin,
                  [&] { return plugin->SetMode(record ? kPlgModeRecord : kPlgModeConfigure); });
}

bool KACPlgComWrapperBase::ShowSettingsDialog(bool flag) noexcept {
  IExternalGenerator* plugin = Plugin();
  return Succeeds(plugin, [&] { return plugin->ShowSettingsDialog(flag ? 1 : 0); });
}

bool KACPlgComWrapperBase::LoadSettings(const std::u16string& folder) noexcept {
  IExternalGenerator* plugin = Plugin();
  // The pointer belongs to folder and is lent to the plug-in for the length of the call.
  return Succeeds(plugin, [&] { return plugin->LoadSettings(AsWideText(folder.c_str())); });
}

bool KACPlgComWrapperBase::SaveSettings(const std::u16string& folder) noexcept {
  IExternalGenerator* plugin = Plugin();
  return Succeeds(plugin, [&] { return plugin->SaveSettings(AsWideText(folder.c_str())); });
}

bool KACPlgComWrapperBase::Notify(Plg::ENotification notification) noexcept {
  IExternalGenerator* plugin = Plugin();
  // PluginCode sends the stop code for a value it has no case for, so an unknown notification
  // reaches the plug-in as a stop.
  return Succeeds(plugin, [&] { return plugin->Notify(PluginCode(notification)); });
}

bool KACPlgComWrapperBase::Start(const KCGenTime& time) noexcept {
  IExternalGenerator* plugin = Plugin();
  // The time is converted inside the lambda, so an exception from the conversion also becomes
  // false, and a null plug-in skips the conversion altogether.
  return Succeeds(plugin, [&] {
    tagKCIdtDateTime start{};
    KCCuUtils::ConvertN2CDateTime(time, &start);
    return plugin->Start(start);
  });
}

bool KACPlgComWrapperBase::Stop(const KCGenTime& time) noexcept {
  IExternalGenerator* plugin = Plugin();
  // As in Start, the conversion belongs inside the guarded call.
  return Succeeds(plugin, [&] {
    tagKCIdtDateTime stop{};
    KCCuUtils::ConvertN2CDateTime(time, &stop);
    return plugin->Stop(stop);
  });
}
