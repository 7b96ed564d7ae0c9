// KACPlgComWrapperBase: one plug-in object behind bools and statuses. Nothing a plug-in
// does, not even an exception, leaves these operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "com/plugin_interfaces.h"
#include "com/plugin_records.h"
#include "host/general/time.h"
#include "lumplugin_export.h"
#include "platform/com_ptr.h"

class KACPlgPluginInfo;

class LUMPLUGIN_EXPORT KACPlgComWrapperBase {
 public:
  // Keeps a reference of its own; null when the plug-in could not be created.
  explicit KACPlgComWrapperBase(ComPtr<IExternalGenerator> plugin);
  virtual ~KACPlgComWrapperBase();
  KACPlgComWrapperBase(const KACPlgComWrapperBase&) = delete;
  KACPlgComWrapperBase& operator=(const KACPlgComWrapperBase&) = delete;

  virtual bool IsValid() const noexcept;
  virtual Plg::EStatus GetStatus() const noexcept;
  // Sets display name, company, copyright and version; false leaves the descriptor alone.
  virtual bool GetPlugInInfo(KACPlgPluginInfo* info) const noexcept;
  virtual bool SetMode(bool record) noexcept;
  virtual bool ShowSettingsDialog(bool flag) noexcept;
  virtual bool LoadSettings(const std::u16string& folder) noexcept;
  virtual bool SaveSettings(const std::u16string& folder) noexcept;
  virtual bool Notify(Plg::ENotification notification) noexcept;
  virtual bool Start(const KCGenTime& time) noexcept;
  virtual bool Stop(const KCGenTime& time) noexcept;

  static std::int32_t PluginCode(Plg::ENotification notification);
  static Plg::EStatus StatusFromCode(std::int32_t code);

  // [any thread] Replies of the plug-in's fetches (GetEvents, GetChannels, GetData) that were
  // refused whole since the wrapper was made; a failed call is no reply.
  std::uint64_t GetRefusedReplies() const noexcept { return m_refusedReplies.load(); }

 protected:
  IExternalGenerator* Plugin() const { return m_plugin.Get(); }
  void CountRefusedReply() noexcept { m_refusedReplies.fetch_add(1); }

  // The one place where a plug-in call becomes a result: false for an invalid wrapper, a
  // failing HRESULT or any exception.
  template <typename Call>
  static bool Succeeds(IExternalGenerator* plugin, Call&& call) noexcept {
    if (plugin == nullptr) return false;
    try {
      return SUCCEEDED(call());
    } catch (...) {
      return false;
    }
  }

 private:
  ComPtr<IExternalGenerator> m_plugin;
  std::atomic<std::uint64_t> m_refusedReplies{0};
};
