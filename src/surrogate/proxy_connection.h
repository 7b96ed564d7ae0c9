// In the host: one surrogate, reached from every host thread over a connection of that
// thread's own, and what becomes of a call that the surrogate does not answer.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/comutils/datetime.h"
#include "platform/com_api.h"
#include "platform/surrogate_api.h"
#include "surrogate/generator.capnp.h"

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
  // Starts the surrogate program for the class and has it create the object for riid; a
  // failure says why in *error.
  static HRESULT Start(const std::string& program, REFCLSID clsid, REFIID riid,
                       std::shared_ptr<SurrogateLink>* link, std::string* error);
  // Cuts the lifeline: the surrogate releases its object and ends.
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
    std::uint64_t key = 0;
    HRESULT lost = RPC_E_DISCONNECTED;
    const DWORD limit = replaying ? RestartLimit() : CoGetCallTimeLimit(kind);
    // The call is over before its failure is met: a restart drops this thread's connection
    // to the lost surrogate, which the call's promise must not outlive.
    try {
      Channel* channel = ChannelOfThisThread(&key);
      if (channel != nullptr) {
        auto promise = make(channel->client).send();
        using Response = decltype(promise.wait(channel->waitScope));
        if (limit == 0) return ReadReply(key, read, promise.wait(channel->waitScope));
        kj::Maybe<Response> answer =
            promise.then([](Response&& response) { return kj::Maybe<Response>(kj::mv(response)); })
                .exclusiveJoin(channel->timer.atTime(CallDeadline(limit)).then([] {
                  return kj::Maybe<Response>(nullptr);
                }))
                .wait(channel->waitScope);
        KJ_IF_MAYBE (response, answer) {
          return ReadReply(key, read, kj::mv(*response));
        }
        lost = RPC_E_TIMEOUT;
      }
    } catch (const kj::Exception& exception) {
      if (exception.getType() != kj::Exception::Type::DISCONNECTED) return E_FAIL;
    } catch (...) {
      return E_FAIL;
    }
    return Failed(method, key, lost, limit);
  }

  // A lifecycle call that succeeded, for a restart to replay through replayer, which makes
  // the call again as the proxy made it.
  void Remember(ToldCall call);
  void SetReplayer(std::function<HRESULT(const ToldCall&)> replayer);

  // How far a restarted plug-in's times lie behind the recording's: it was started anew at its
  // restart, so it counts from there; 0 before any restart. While a reply is read, that of the
  // surrogate that sent it.
  std::int64_t TimeShift() const;

  // Whether replies may come through the shared region: it is reached only where the surrogate
  // runs on this machine.
  bool RegionReachable() const { return m_regionReachable.load(); }
  // Replies as a surrogate out of the region's reach sends them; for tests.
  void ForgoRegion() { m_regionReachable.store(false); }

  // A block of the host's allocator with the first bytes of the shared region of the surrogate
  // whose reply is read; null for more than a reply may hold (the host's checks then refuse the
  // reply as too small for its count).
  void* CopyFromRegion(std::uint64_t bytes);

 private:
  // One surrogate of the link, as its replies are read.
  struct Instance {
    std::uint64_t key = 0;
    CoSurrogateProcess* process = nullptr;
    std::int64_t timeShiftUs = 0;
  };

  // Marks the surrogate of key as the sender of the reply this thread reads, while it lives.
  class ReplyOf {
   public:
    ReplyOf(const SurrogateLink* link, std::uint64_t key);
    ~ReplyOf();
    ReplyOf(const ReplyOf&) = delete;
    ReplyOf& operator=(const ReplyOf&) = delete;
  };

  SurrogateLink(const std::string& program, REFCLSID clsid, REFIID riid);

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
  // This thread's connection to the present surrogate, whose key goes to *key; null when the
  // surrogate cannot be reached.
  Channel* ChannelOfThisThread(std::uint64_t* key);
  CoSurrogateProcess* Process();
  // What a call of that limit that failed for the surrogate gives; the first failure of a
  // surrogate ends it and records the outage.
  HRESULT Failed(const char* method, std::uint64_t key, HRESULT hr, DWORD limit);
  // [m_lossMutex] Why the surrogate of key is gone, once it is.
  std::string CauseOfLoss(const char* method, HRESULT hr, DWORD limit);

  const std::string m_program;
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
};

}  // namespace surrogate
