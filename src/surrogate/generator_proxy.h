// In the host: the plug-in interfaces of an object that lives in a surrogate. Each method
// sends its arguments and gives back what the plug-in replied, in blocks of the host's own
// task allocator, so the caller reads and frees them as it would an in-process plug-in's.
#pragma once

#include <atomic>
#include <memory>

#include "com/plugin_interfaces.h"
#include "surrogate/proxy_connection.h"

namespace surrogate {

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

template <typename Interface>
class GeneratorProxy : public Interface {
 public:
  GeneratorProxy(std::shared_ptr<SurrogateLink> link, REFIID iid);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return ++m_references; }
  ULONG Release() override;

  HRESULT GetInfo(KACPlgDescription* description) override;
  HRESULT Reserved() override;
  HRESULT GetStatus(std::int32_t* status) override;
  HRESULT SetMode(std::int32_t mode) override;
  HRESULT LoadSettings(const char16_t* folder) override;
  HRESULT SaveSettings(const char16_t* folder) override;
  HRESULT ShowSettingsDialog(boolean flag) override;
  HRESULT Notify(std::int32_t code) override;
  HRESULT Start(tagKCIdtDateTime start) override;
  HRESULT Stop(tagKCIdtDateTime stop) override;

 protected:
  virtual ~GeneratorProxy() = default;
  SurrogateLink& Link() { return *m_link; }

 private:
  // Makes a call again for the plug-in's new surrogate.
  HRESULT Replay(const ToldCall& call);
  // hr, and the call remembered for a restart when it succeeded.
  HRESULT Told(HRESULT hr, ToldCall call);

  std::shared_ptr<SurrogateLink> m_link;
  const IID m_iid;
  std::atomic<ULONG> m_references{1};
};

class EventGeneratorProxy final : public GeneratorProxy<IExternalEventGenerator> {
 public:
  explicit EventGeneratorProxy(std::shared_ptr<SurrogateLink> link)
      : GeneratorProxy(std::move(link), IID_IExternalEventGenerator) {}
  HRESULT GetEvents(std::int32_t* count, KACPlgEventRecord** events, boolean* complete) override;
};

class DataGeneratorProxy final : public GeneratorProxy<IExternalDataGenerator> {
 public:
  explicit DataGeneratorProxy(std::shared_ptr<SurrogateLink> link)
      : GeneratorProxy(std::move(link), IID_IExternalDataGenerator) {}
  HRESULT GetChannels(std::int32_t* count, KACPlgChannelRecord** channels) override;
  HRESULT GetData(std::int32_t* count, KACPlgDataRecord** data, boolean* complete) override;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace surrogate
