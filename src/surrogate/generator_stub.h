// In the surrogate: serves one connection of the host by calling the plug-in object, on the
// connection's own thread, and reads the plug-in's replies within their blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "com/plugin_interfaces.h"
#include "surrogate/generator.capnp.h"

namespace surrogate {

// The object the surrogate made for its host, or why it could not.
struct Activation {
  HRESULT hr = E_UNEXPECTED;
  std::string error;
  IExternalEventGenerator* events = nullptr;  // one of the two, as the host asked
  IExternalDataGenerator* data = nullptr;
  // Where the plug-in keeps its settings when that is not the host's to say (an agent's
  // plug-in, whose host names a folder of its own machine); empty: the host's folder.
  std::u16string settingsFolder;

  IExternalGenerator* Generator() const {
    return events != nullptr ? static_cast<IExternalGenerator*>(events) : data;
  }
  // A call into the object; an exception it throws is a failure, as the host's wrappers make
  // it.
  template <typename Call>
  HRESULT Run(Call call) const {
    if (!Enter()) return RPC_E_DISCONNECTED;
    HRESULT hr;
    try {
      hr = call();
    } catch (...) {
      hr = E_FAIL;
    }
    Leave();
    return hr;
  }
  // Lets no call in any more and waits up to limit for those inside; true once none is.
  bool Close(std::chrono::milliseconds limit) const;

 private:
  bool Enter() const;
  void Leave() const;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_left;
  mutable int m_inside = 0;       // (m_mutex) calls running in the object
  mutable bool m_closed = false;  // (m_mutex) its last release has begun
};

class GeneratorStub final : public ::Generator::Server {
 public:
  explicit GeneratorStub(const Activation& activation) : m_activation(activation) {}
  ~GeneratorStub();

 protected:
  kj::Promise<void> activation(ActivationContext context) override;
  kj::Promise<void> getInfo(GetInfoContext context) override;
  kj::Promise<void> reserved(ReservedContext context) override;
  kj::Promise<void> getStatus(GetStatusContext context) override;
  kj::Promise<void> setMode(SetModeContext context) override;
  kj::Promise<void> loadSettings(LoadSettingsContext context) override;
  kj::Promise<void> saveSettings(SaveSettingsContext context) override;
  kj::Promise<void> showSettingsDialog(ShowSettingsDialogContext context) override;
  kj::Promise<void> notify(NotifyContext context) override;
  kj::Promise<void> start(StartContext context) override;
  kj::Promise<void> stop(StopContext context) override;
  kj::Promise<void> getEvents(GetEventsContext context) override;
  kj::Promise<void> getChannels(GetChannelsContext context) override;
  kj::Promise<void> getData(GetDataContext context) override;
  kj::Promise<void> clock(ClockContext context) override;

 private:
  static constexpr std::size_t kRepliesInFlight = 2;
  void KeepUntilSent(void* block);
  // The shared region, for this connection's reply; false while another connection's reply
  // is in it.
  bool TakeRegion();
  void GiveRegionBack();

  const Activation& m_activation;
  std::deque<void*> m_sent;  // blocks that replies still point into, oldest first
};

}  // namespace surrogate
