// In the host: one surrogate, reached from every host thread over a connection of that
// thread's own, and what becomes of a call that the surrogate does not answer.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/comutils/datetime.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "remote/agent_client.h"
#include "surrogate/clock_estimate.h"
#include "surrogate/generator.capnp.h"
#include "surrogate/surrogate_endpoint.h"

namespace surrogate {

// When a call of that limit, made now, is given up. The timer's own clock moves only while its
// thread's loop waits, so a thread that was quiet longer than the limit would be late already.
inline kj::TimePoint Deadline(DWORD limitMs) {
  return kj::systemPreciseMonotonicClock().now() + limitMs * kj::MILLISECONDS;
}

// A connection of one host thread to one surrogate; lives on that thread.
struct Channel {
  kj::WaitScope& waitScope;
  kj::Timer& timer;
  ::Generator::Client client;
};

// What the host told a plug-in, replayed to the plug-in's new surrogate after a restart.
struct ToldCall {
  enum Kind { kMode, kLoadSettings, kNotify, kStart, kStop } kind;
  std::int32_t code = 0;  // the mode or the notification
  std::u16string folder;
  bool hasFolder = false;
  tagKCIdtDateTime time{};
};

class SurrogateLink {
 public:
  // Has an agent create the object, within limitMs: remote::RemoteObject::Create for one agent,
  // or a stand-in of it.
  using RemoteMaker = std::function<HRESULT(DWORD limitMs, std::unique_ptr<remote::RemoteObject>*,
                                            std::string* error)>;

  // Starts the surrogate program for the class and has it create the object for riid; a
  // failure says why in *error.
  static HRESULT Start(const std::string& program, REFCLSID clsid, REFIID riid,
                       std::shared_ptr<SurrogateLink>* link, std::string* error);
  // The object for riid made by create on an agent, and made there again by each restart,
  // which waits for the agent within the limit of the call that lost it.
  static HRESULT StartRemote(RemoteMaker create, REFCLSID clsid, REFIID riid,
                             std::shared_ptr<SurrogateLink>* link, std::string* error);
  // Releases the surrogate: it releases its object and ends.
  ~SurrogateLink();
  SurrogateLink(const SurrogateLink&) = delete;
  SurrogateLink& operator=(const SurrogateLink&) = delete;

  // Runs one call on this thread's connection within its kind's time limit. make builds the
  // request from the client, read turns the response into the call's result. A surrogate that
  // is gone gives RPC_E_DISCONNECTED, a call that exceeds its limit RPC_E_TIMEOUT; both end the
  // surrogate and record the outage once, and restart it where this process asks for that.
  template <typename Make, typename Read>
  HRESULT Call(const char* method, DWORD kind, Make make, Read read) noexcept {
    const bool replaying = Replaying();
    if (!replaying && !m_live.load()) return RPC_E_DISCONNECTED;
    const DWORD limit = replaying ? RestartLimit() : CoGetCallTimeLimit(kind);
    std::uint64_t key = 0;
    HRESULT hr = S_OK;
    std::string unreachable;
    if (Exchange(limit, make, read, &key, &hr, &unreachable)) return hr;
    return Failed(method, key, hr, limit, unreachable);
  }

  // A lifecycle call that succeeded, for a restart to replay through replayer, which makes
  // the call again as the proxy made it.
  void Remember(ToldCall call);
  void SetReplayer(std::function<HRESULT(const ToldCall&)> replayer);

  // For a plug-in on another machine (at address, HOST:PORT), whose clock is not this one's:
  // measures the offset between the two clocks with a burst of probes at once, so that its
  // Start is mapped, and then every interval on a thread of the link's own until the link ends.
  // Each burst's winner is reported (CoReportClockMeasurement) and mapped with from then on.
  // [once, before Start]
  void MeasureClockOf(const std::string& address,
                      std::chrono::milliseconds interval = kClockInterval);

  // The instants that Start and Stop give the plug-in, which reads them on its own clock: the
  // host's instant plus the offset in use. The transit of Start is not added: a plug-in that
  // counts from the moment Start reaches it then counts as it does in-process, where it also
  // hears of the start a call's time late, and its self-timed events land where they land
  // in-process; one that counts from the instant it is given is exact either way.
  tagKCIdtDateTime StartInstant(const tagKCIdtDateTime& instant);
  tagKCIdtDateTime StopInstant(const tagKCIdtDateTime& instant) const;

  // What to add to the times of a reply to have them on the recording's time: a restarted
  // plug-in counts from its restart (0 before any restart), and one on another machine on its
  // own clock, which has moved against this one by as much as the offset in use moved since
  // its Start. While a reply is read, that of the surrogate that sent it.
  std::int64_t TimeShift() const;

  // Replies as a surrogate out of the region's reach sends them; for tests and benchmarks of
  // the remote path on this machine.
  void ForgoRegion() { m_regionReachable.store(false); }

  // A block of the host's allocator with the first bytes of the shared region of the surrogate
  // whose reply is read; null for more than a reply may hold (the host's checks then refuse the
  // reply as too small for its count).
  void* CopyFromRegion(std::uint64_t bytes);
  // Whether the present surrogate may reply through its shared region: only one of this
  // machine can.
  bool RegionReachable() const;

 private:
  // Makes a surrogate within limitMs; again: for a restart.
  using EndpointMaker = std::function<HRESULT(
      DWORD limitMs, bool again, std::unique_ptr<SurrogateEndpoint>*, std::string* error)>;

  static constexpr std::chrono::milliseconds kClockInterval{5000};
  static constexpr std::size_t kProbesPerBurst = 5;

  // How the plug-in's clock is mapped onto this one's: the other clock minus this one, in
  // microseconds.
  struct ClockMapping {
    std::int64_t offset = 0;
  };

  // One surrogate of the link, as its replies are read.
  struct Instance {
    std::uint64_t key = 0;
    std::shared_ptr<SurrogateEndpoint> endpoint;
    std::int64_t timeShiftUs = 0;
    ClockMapping atStart;  // that of its last Start
  };

  // Sends make's request on this thread's connection and reads the answer within limit (0: no
  // limit) into *hr. False when the surrogate, of *key, is gone (*hr RPC_E_DISCONNECTED) or
  // did not answer in time (RPC_E_TIMEOUT).
  template <typename Make, typename Read>
  bool Exchange(DWORD limit, Make& make, Read& read, std::uint64_t* key, HRESULT* hr,
                std::string* unreachable) noexcept {
    *hr = RPC_E_DISCONNECTED;
    const kj::TimePoint deadline = CallDeadline(limit);
    // The call is over before its failure is met: a restart drops this thread's connection
    // to the lost surrogate, which the call's promise must not outlive.
    try {
      Channel* channel = nullptr;
      const HRESULT reached = ChannelOfThisThread(limit, deadline, key, &channel, unreachable);
      if (FAILED(reached)) {
        if (reached == RPC_E_TIMEOUT) *hr = RPC_E_TIMEOUT;
        return false;
      }
      auto promise = make(channel->client).send();
      using Response = decltype(promise.wait(channel->waitScope));
      if (limit == 0) {
        *hr = ReadReply(*key, read, promise.wait(channel->waitScope));
        return true;
      }
      kj::Maybe<Response> answer =
          promise.then([](Response&& response) { return kj::Maybe<Response>(kj::mv(response)); })
              .exclusiveJoin(
                  channel->timer.atTime(deadline).then([] { return kj::Maybe<Response>(nullptr); }))
              .wait(channel->waitScope);
      KJ_IF_MAYBE (response, answer) {
        *hr = ReadReply(*key, read, kj::mv(*response));
        return true;
      }
      *hr = RPC_E_TIMEOUT;
      return false;
    } catch (const kj::Exception& exception) {
      if (exception.getType() == kj::Exception::Type::DISCONNECTED) return false;
    } catch (...) {  // the call's own failure, as any other exception
    }
    *hr = E_FAIL;  // an answer that could not be read
    return true;
  }

  // A burst of probes; its winner becomes the mapping and is reported.
  void MeasureBurst();
  // One probe on this thread's connection, as a call of the lifecycle's limit; false when it
  // got no answer, which is no outage by itself.
  bool Probe(ClockProbe* probe);
  void MeasureEvery(std::chrono::milliseconds interval);

  // Marks the surrogate of key as the sender of the reply this thread reads, while it lives.
  class ReplyOf {
   public:
    ReplyOf(const SurrogateLink* link, std::uint64_t key);
    ~ReplyOf();
    ReplyOf(const ReplyOf&) = delete;
    ReplyOf& operator=(const ReplyOf&) = delete;
  };

  SurrogateLink(EndpointMaker make, REFCLSID clsid, REFIID riid);
  static HRESULT Open(EndpointMaker make, REFCLSID clsid, REFIID riid,
                      std::shared_ptr<SurrogateLink>* link, std::string* error);

  // A restart on another thread may replace the surrogate before its reply is read: the reply
  // is still read from its sender's region, with its sender's shift.
  template <typename Read, typename Response>
  HRESULT ReadReply(std::uint64_t key, Read& read, Response&& response) {
    const ReplyOf sender(this, key);
    return read(kj::mv(response));
  }
  // The surrogate whose reply this thread reads, else the present one.
  Instance Sender() const;

  // Starts a surrogate, has it create the object and replays what it was told, all within
  // limitMs; false with the reason in *error.
  HRESULT Launch(DWORD limitMs, std::string* error);
  bool Replaying() const;
  // While this thread launches a surrogate, the launch's limit, which its calls share.
  static DWORD RestartLimit();
  kj::TimePoint CallDeadline(DWORD limitMs) const;
  // The told start made now for a new instance; the shift of that instance's times.
  static std::int64_t StartNow(ToldCall* start);
  // This thread's connection to the present surrogate, whose key goes to *key, made by the
  // deadline of a call of that limit; a failure, with why in *error, when the surrogate cannot
  // be reached.
  HRESULT ChannelOfThisThread(DWORD limit, kj::TimePoint deadline, std::uint64_t* key,
                              Channel** channel, std::string* error);
  std::shared_ptr<SurrogateEndpoint> Endpoint();
  // What a call of that limit that failed for the surrogate gives; the first failure of a
  // surrogate ends it and records the outage. unreachable: why it could not be connected to.
  HRESULT Failed(const char* method, std::uint64_t key, HRESULT hr, DWORD limit,
                 const std::string& unreachable);
  // [m_lossMutex] Why the surrogate of key is gone, once it is.
  std::string CauseOfLoss(const char* method, HRESULT hr, DWORD limit,
                          const std::string& unreachable = "");

  const EndpointMaker m_make;
  const CLSID m_clsid;
  const IID m_iid;
  std::atomic<bool> m_live{false};  // created and not lost
  std::atomic<bool> m_regionReachable{true};
  std::mutex m_lossMutex;  // one loss, and its restart, at a time
  int m_restarts = 0;      // (m_lossMutex)

  mutable std::mutex m_mutex;
  Instance m_present;                                  // (m_mutex) the surrogate of now
  std::vector<Instance> m_retired;                     // (m_mutex) surrogates lost before
  std::vector<ToldCall> m_told;                        // (m_mutex)
  std::function<HRESULT(const ToldCall&)> m_replayer;  // (m_mutex)
  ClockMapping m_clock;                                // (m_mutex) in use

  // The clock's measuring, on the thread of MeasureClockOf for its first burst, then on
  // m_measuring alone.
  std::string m_address;
  ClockEstimate m_estimate;
  std::thread m_measuring;
  std::mutex m_measuringMutex;
  std::condition_variable m_measuringStopped;
  bool m_stopMeasuring = false;  // (m_measuringMutex)
};

}  // namespace surrogate
