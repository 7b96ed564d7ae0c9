// In the surrogate: serves one connection of the host by calling the plug-in object, on the
// connection's own thread, and reads the plug-in's replies within their blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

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
  // A plug-in's reply while the host takes it: too large for one reply, it goes in pieces,
  // one a call, and the plug-in is called again only after the last.
  struct HeldReply {
    void* block = nullptr;  // the plug-in's, freed (or kept until sent) after the last piece
    HRESULT hr = S_OK;
    std::int32_t count = 0;  // as the plug-in gave it
    boolean complete = 0;
    std::size_t readable = 0;        // records that fit the block
    std::size_t sent = 0;            // records handed over so far
    bool fits = false;               // whole in one reply
    bool pieced = false;             // fits no reply, and the host would take it
    bool referenced = false;         // a reply points into the block
    std::vector<std::size_t> items;  // of each event, the items that fit its block
  };
  // The records [first, end) of the held reply that the host gets now, with the count and the
  // completion it is told.
  struct Piece {
    std::size_t first = 0;
    std::size_t end = 0;
    std::int32_t count = 0;
    boolean complete = 0;
  };
  // The reply of a successful call, held. consistent: the host's checks would take it whole.
  static HeldReply Hold(void* block, HRESULT hr, std::int32_t count, boolean complete,
                        std::size_t readable, bool consistent, std::uint64_t bytes);
  template <typename BytesOf>
  static Piece NextPiece(HeldReply& held, BytesOf bytesOf);
  static bool AllSent(const HeldReply& held) { return !held.pieced || held.sent == held.readable; }
  static HeldReply HoldEvents(KACPlgEventRecord* records, HRESULT hr, std::int32_t count,
                              boolean complete);
  // The events' blocks go when their last piece has.
  static void ReleaseEvents(HeldReply& held);
  void ReleaseData(HeldReply& held);
  void SendData(const Piece& piece, bool useRegion, ::Generator::GetDataResults::Builder results);

  static constexpr std::size_t kRepliesInFlight = 2;
  void KeepUntilSent(void* block);
  // The shared region, for this connection's reply; false while another connection's reply
  // is in it.
  bool TakeRegion();
  void GiveRegionBack();

  const Activation& m_activation;
  std::deque<void*> m_sent;  // blocks that replies still point into, oldest first
  HeldReply m_events;        // a reply of GetEvents that is not all sent
  HeldReply m_data;          // and of GetData
};

}  // namespace surrogate
