// KACPlgComWrapperHandle: what both exported wrappers share. A thin handle that owns its
// implementation and forwards to it; it cannot be copied, so the implementation is deleted
// exactly once. Wrappers are shared through std::shared_ptr instead.
#pragma once

#include <cstdint>
#include <string>

#include "com/plugin_records.h"
#include "host/general/time.h"

class KACPlgPluginInfo;

template <typename Impl>
class KACPlgComWrapperHandle {
 public:
  // Ownership of impl passes to the handle.
  explicit KACPlgComWrapperHandle(Impl* impl) : m_impl(impl) {}
  virtual ~KACPlgComWrapperHandle() { delete m_impl; }
  KACPlgComWrapperHandle(const KACPlgComWrapperHandle&) = delete;
  KACPlgComWrapperHandle& operator=(const KACPlgComWrapperHandle&) = delete;

  bool IsValid() const { return m_impl != nullptr && m_impl->IsValid(); }
  bool GetPlugInInfo(KACPlgPluginInfo* info) const {
    return m_impl != nullptr && m_impl->GetPlugInInfo(info);
  }
  Plg::EStatus GetStatus() const {
    return m_impl != nullptr ? m_impl->GetStatus() : Plg::eStatusError;
  }
  bool SetMode(bool record) { return m_impl != nullptr && m_impl->SetMode(record); }
  bool ShowSettingsDialog(bool flag) {
    return m_impl != nullptr && m_impl->ShowSettingsDialog(flag);
  }
  bool LoadSettings(const std::u16string& folder) {
    return m_impl != nullptr && m_impl->LoadSettings(folder);
  }
  bool SaveSettings(const std::u16string& folder) {
    return m_impl != nullptr && m_impl->SaveSettings(folder);
  }
  bool Notify(Plg::ENotification notification) {
    return m_impl != nullptr && m_impl->Notify(notification);
  }
  bool Start(const KCGenTime& time) { return m_impl != nullptr && m_impl->Start(time); }
  bool Stop(const KCGenTime& time) { return m_impl != nullptr && m_impl->Stop(time); }
  std::uint64_t GetRefusedReplies() const {
    return m_impl != nullptr ? m_impl->GetRefusedReplies() : 0;
  }

 protected:
  Impl* GetImpl() { return m_impl; }
  const Impl* GetImpl() const { return m_impl; }

 private:
  Impl* m_impl;
};
