#include "surrogate/proxy_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "host/comutils/utils.h"
#include "host/general/time.h"
#include "surrogate/reply_blocks.h"

namespace surrogate {

namespace {

constexpr DWORD kEndWaitMs = 2000;
// How often a restart asks an agent that cannot be reached again.
constexpr auto kAgentRetryPace = std::chrono::milliseconds(250);

std::string Seconds(DWORD milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", milliseconds / 1000.0);
  return text;
}

// One host thread's connections, each to the surrogate of one link.
class ThreadChannels {
 public:
  ThreadChannels() : m_io(kj::setupAsyncIo()) {}

  Channel* Find(std::uint64_t link) {
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [link](const auto& c) { return c->link == link; });
    return it == m_connections.end() ? nullptr : &(*it)->channel;
  }

  // Takes the connected socket.
  Channel* Add(std::uint64_t link, int socket) {
    // On the heap, because network refers to stream and callers hold pointers to channel: both
    // must stay put when the vector grows.
    auto connection = std::make_unique<Connection>(m_io, link, socket);
    m_connections.push_back(std::move(connection));
    return &m_connections.back()->channel;
  }

  // Connections of links that are gone go with the next new one.
  void Prune(const std::vector<std::uint64_t>& live) {
    std::erase_if(m_connections, [&](const auto& c) {
      return std::find(live.begin(), live.end(), c->link) == live.end();
    });
  }

 private:
  // The order of the members matters: from stream on, each uses the one before it. Destruction
  // runs backwards, so the client goes before the RPC system, and that before the network and its
  // stream.
  struct Connection {
    Connection(kj::AsyncIoContext& io, std::uint64_t linkId, int socket)
        : link(linkId),
          stream(io.lowLevelProvider->wrapSocketFd(socket,
                                                   kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP)),
          network(*stream, capnp::rpc::twoparty::Side::CLIENT, WireOptions()),
          rpc(capnp::makeRpcClient(network)),
          channel{io.waitScope, io.provider->getTimer(), Bootstrap()} {}

    ::Generator::Client Bootstrap() {
      capnp::MallocMessageBuilder message(8);
      auto vat = message.initRoot<capnp::rpc::twoparty::VatId>();
      vat.setSide(capnp::rpc::twoparty::Side::SERVER);
      return rpc.bootstrap(vat).castAs<::Generator>();
    }

    std::uint64_t link;
    kj::Own<kj::AsyncIoStream> stream;
    capnp::TwoPartyVatNetwork network;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
    Channel channel;
  };

  kj::AsyncIoContext m_io;  // outlives the connections, which are bound to it
  std::vector<std::unique_ptr<Connection>> m_connections;
};

thread_local std::unique_ptr<ThreadChannels> t_channels;

// Starts at 1, so that the 0 a link holds before its first launch names no surrogate.
std::atomic<std::uint64_t> g_nextLink{1};
std::mutex g_liveMutex;
std::vector<std::uint64_t>* g_liveLinks = new std::vector<std::uint64_t>;  // never destroyed

std::vector<std::uint64_t> LiveLinks() {
  // A copy, so that Prune can close connections without holding the lock.
  std::lock_guard lock(g_liveMutex);
  return *g_liveLinks;
}

}  // namespace

// Restarts of one object at most: a plug-in that keeps crashing stays lost.
constexpr int kMaxRestarts = 3;

// The launch under way on this thread: one limit for the creation and every replayed call,
// so that a restart inside a failed call takes no longer than that call was allowed.
struct LaunchUnderWay {
  const SurrogateLink* link = nullptr;
  DWORD limitMs = 0;
  kj::TimePoint deadline = kj::origin<kj::TimePoint>();
};
thread_local LaunchUnderWay t_launch;

// The reply this thread reads: of the surrogate of key of that link.
struct ReplyUnderWay {
  const SurrogateLink* link = nullptr;
  std::uint64_t key = 0;
};
thread_local ReplyUnderWay t_reply;

// What is left of the time until deadline, at least a millisecond.
DWORD MillisecondsLeft(kj::TimePoint deadline) {
  const auto left = (deadline - kj::systemPreciseMonotonicClock().now()) / kj::MILLISECONDS;
  return left < 1 ? 1 : static_cast<DWORD>(left);
}

// An agent that was lost may be back soon (it restarts, the network heals): a restart asks it
// again until its limit runs out. A first creation says at once why the agent cannot be had.
HRESULT MakeOnAgent(const SurrogateLink::RemoteMaker& create, DWORD limitMs, bool again,
                    std::unique_ptr<SurrogateEndpoint>* endpoint, std::string* error) {
  const kj::TimePoint deadline = Deadline(limitMs);
  while (true) {
    std::unique_ptr<remote::RemoteObject> object;
    error->clear();
    const HRESULT hr = create(MillisecondsLeft(deadline), &object, error);
    if (SUCCEEDED(hr) && object != nullptr) {
      *endpoint = RemoteSurrogate(std::move(object));
      return S_OK;
    }
    const auto pause = kAgentRetryPace.count() * kj::MILLISECONDS;
    if (!again || kj::systemPreciseMonotonicClock().now() + pause >= deadline) {
      return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    std::this_thread::sleep_for(kAgentRetryPace);
  }
}

HRESULT SurrogateLink::Start(const std::string& program, REFCLSID clsid, REFIID riid,
                             std::shared_ptr<SurrogateLink>* link, std::string* error) {
  const CLSID clsidCopy = clsid;
  const IID iidCopy = riid;
  return Open(
      [program, clsidCopy, iidCopy](DWORD, bool, std::unique_ptr<SurrogateEndpoint>* endpoint,
                                    std::string* why) {
        return StartLocalSurrogate(program, clsidCopy, iidCopy, endpoint, why);
      },
      clsid, riid, link, error);
}

HRESULT SurrogateLink::StartRemote(RemoteMaker create, REFCLSID clsid, REFIID riid,
                                   std::shared_ptr<SurrogateLink>* link, std::string* error) {
  return Open([create = std::move(create)](
                  DWORD limitMs, bool again, std::unique_ptr<SurrogateEndpoint>* endpoint,
                  std::string* why) { return MakeOnAgent(create, limitMs, again, endpoint, why); },
              clsid, riid, link, error);
}

HRESULT SurrogateLink::Open(EndpointMaker make, REFCLSID clsid, REFIID riid,
                            std::shared_ptr<SurrogateLink>* link, std::string* error) {
  std::shared_ptr<SurrogateLink> made(new SurrogateLink(std::move(make), clsid, riid));
  std::lock_guard lock(made->m_lossMutex);
  const HRESULT hr = made->Launch(CoGetCallTimeLimit(CoCallKindCreate), error);
  if (FAILED(hr)) return hr;
  *link = std::move(made);
  return S_OK;
}

SurrogateLink::SurrogateLink(EndpointMaker make, REFCLSID clsid, REFIID riid)
    : m_make(std::move(make)), m_clsid(clsid), m_iid(riid) {}

SurrogateLink::~SurrogateLink() {
  {
    std::lock_guard lock(m_measuringMutex);
    m_stopMeasuring = true;
  }
  m_measuringStopped.notify_all();
  if (m_measuring.joinable()) m_measuring.join();
  std::lock_guard lock(m_mutex);
  {
    std::lock_guard live(g_liveMutex);
    std::erase(*g_liveLinks, m_present.key);
  }
  m_present.endpoint.reset();
  m_retired.clear();
}

HRESULT SurrogateLink::Launch(DWORD limitMs, std::string* error) {
  // The making shares the launch's limit with the creation and the replayed calls.
  const kj::TimePoint deadline = Deadline(limitMs);
  std::unique_ptr<SurrogateEndpoint> endpoint;
  if (const HRESULT hr = m_make(limitMs, Endpoint() != nullptr, &endpoint, error); FAILED(hr)) {
    return hr;
  }
  std::vector<ToldCall> told;
  std::function<HRESULT(const ToldCall&)> replayer;
  {
    std::lock_guard lock(m_mutex);
    told = m_told;
    if (m_present.endpoint != nullptr) m_retired.push_back(m_present);
    replayer = m_replayer;
    std::lock_guard live(g_liveMutex);
    // The lost surrogate's connections go with each thread's next new one.
    std::erase(*g_liveLinks, m_present.key);
    m_present = {g_nextLink++, std::move(endpoint), 0, {}};
    g_liveLinks->push_back(m_present.key);
  }
  t_launch = {this, limitMs, deadline};
  HRESULT hr = Call(
      "the creation", CoCallKindCreate,
      [](::Generator::Client& client) { return client.activationRequest(); },
      [error](auto&& response) {
        *error = response.getError();
        return static_cast<HRESULT>(response.getHr());
      });
  std::int64_t shift = 0;
  for (ToldCall& call : told) {
    if (FAILED(hr)) break;
    if (call.kind == ToldCall::kStart) shift = StartNow(&call);
    hr = replayer(call);
  }
  t_launch = {};
  if (FAILED(hr) && error->empty()) {
    *error = "the surrogate " + CauseOfLoss("its launch", hr, limitMs);
  }
  std::lock_guard lock(m_mutex);
  if (FAILED(hr)) {
    m_present.endpoint->Kill();
    return hr;
  }
  m_present.timeShiftUs = shift;
  m_live.store(true);
  return S_OK;
}

// A plug-in counts its times from its Start, and many from the moment of the call rather than
// from the start they are given: a new instance is started at the moment of its replayed Start,
// and its times are moved back to the recording's by the shift this gives.
std::int64_t SurrogateLink::StartNow(ToldCall* start) {
  const KCGenTime now = KCGenTime::Now();
  const std::int64_t shift = now.GetMicroseconds() - start->time.microsecondsSince1970;
  KCCuUtils::ConvertN2CDateTime(now, &start->time);
  return shift;
}

bool SurrogateLink::Replaying() const { return t_launch.link == this; }

DWORD SurrogateLink::RestartLimit() { return t_launch.limitMs; }

kj::TimePoint SurrogateLink::CallDeadline(DWORD limitMs) const {
  return Replaying() ? t_launch.deadline : Deadline(limitMs);
}

void SurrogateLink::SetReplayer(std::function<HRESULT(const ToldCall&)> replayer) {
  std::lock_guard lock(m_mutex);
  m_replayer = std::move(replayer);
}

void SurrogateLink::Remember(ToldCall call) {
  // Otherwise each restart would double the list.
  if (Replaying()) return;
  std::lock_guard lock(m_mutex);
  m_told.push_back(std::move(call));
}

std::shared_ptr<SurrogateEndpoint> SurrogateLink::Endpoint() {
  std::lock_guard lock(m_mutex);
  return m_present.endpoint;
}

SurrogateLink::ReplyOf::ReplyOf(const SurrogateLink* link, std::uint64_t key) {
  t_reply = {link, key};
}

SurrogateLink::ReplyOf::~ReplyOf() { t_reply = {}; }

SurrogateLink::Instance SurrogateLink::Sender() const {
  std::lock_guard lock(m_mutex);
  if (t_reply.link != this || t_reply.key == m_present.key) return m_present;
  const auto sender = std::find_if(m_retired.begin(), m_retired.end(),
                                   [](const Instance& lost) { return lost.key == t_reply.key; });
  return sender != m_retired.end() ? *sender : Instance{};
}

std::int64_t SurrogateLink::TimeShift() const {
  const Instance sender = Sender();
  ClockMapping now;
  {
    std::lock_guard lock(m_mutex);
    now = m_clock;
  }
  const KCGenTimeDiff moved = KCGenTimeDiff(now.offset) - KCGenTimeDiff(sender.atStart.offset);
  return (KCGenTimeDiff(sender.timeShiftUs) - moved).GetMicroseconds();
}

namespace {

tagKCIdtDateTime Moved(const tagKCIdtDateTime& instant, std::int64_t byUs) {
  tagKCIdtDateTime moved{};
  KCCuUtils::ConvertN2CDateTime(
      KCGenTime::FromMicroseconds(instant.microsecondsSince1970) + KCGenTimeDiff(byUs), &moved);
  return moved;
}

}  // namespace

tagKCIdtDateTime SurrogateLink::StartInstant(const tagKCIdtDateTime& instant) {
  ClockMapping mapping;
  {
    std::lock_guard lock(m_mutex);
    mapping = m_present.atStart = m_clock;
  }
  return mapping.offset == 0 ? instant : Moved(instant, mapping.offset);
}

tagKCIdtDateTime SurrogateLink::StopInstant(const tagKCIdtDateTime& instant) const {
  std::int64_t offset = 0;
  {
    std::lock_guard lock(m_mutex);
    offset = m_clock.offset;
  }
  return offset == 0 ? instant : Moved(instant, offset);
}

void SurrogateLink::MeasureClockOf(const std::string& address, std::chrono::milliseconds interval) {
  if (m_measuring.joinable()) return;
  m_address = address;
  MeasureBurst();
  m_measuring = std::thread([this, interval] { MeasureEvery(interval); });
}

void SurrogateLink::MeasureEvery(std::chrono::milliseconds interval) {
  std::unique_lock lock(m_measuringMutex);
  while (!m_measuringStopped.wait_for(lock, interval, [this] { return m_stopMeasuring; })) {
    lock.unlock();
    MeasureBurst();
    lock.lock();
  }
}

void SurrogateLink::MeasureBurst() {
  std::vector<ClockProbe> burst;
  ClockProbe probe;
  // A probe without an answer waited its whole limit; the next would likely wait as long.
  while (burst.size() < kProbesPerBurst && Probe(&probe)) burst.push_back(probe);
  const auto winner = m_estimate.AddBurst(burst);
  if (!winner) return;
  std::int64_t applied = 0;
  {
    std::lock_guard lock(m_mutex);
    applied = m_clock.offset;
    m_clock = {m_estimate.Offset()};
  }
  CoReportClockMeasurement(m_clsid, m_address.c_str(), winner->time, winner->offset, applied,
                           winner->roundTrip);
}

bool SurrogateLink::Probe(ClockProbe* probe) {
  if (!m_live.load()) return false;
  auto make = [probe](::Generator::Client& client) {
    auto request = client.clockRequest();
    probe->sent = KCGenTime::Now().GetMicroseconds();
    return request;
  };
  auto read = [probe](auto&& response) {
    probe->returned = KCGenTime::Now().GetMicroseconds();
    probe->received = response.getReceived();
    probe->answered = response.getSent();
    return S_OK;
  };
  std::uint64_t key = 0;
  HRESULT hr = S_OK;
  std::string unreachable;
  return Exchange(CoGetCallTimeLimit(CoCallKindLifecycle), make, read, &key, &hr, &unreachable) &&
         hr == S_OK;
}

HRESULT SurrogateLink::ChannelOfThisThread(DWORD limit, kj::TimePoint deadline, std::uint64_t* key,
                                           Channel** channel, std::string* error) {
  std::shared_ptr<SurrogateEndpoint> endpoint;
  {
    std::lock_guard lock(m_mutex);
    endpoint = m_present.endpoint;
    *key = m_present.key;
  }
  if (t_channels == nullptr) t_channels = std::make_unique<ThreadChannels>();
  if ((*channel = t_channels->Find(*key)) != nullptr) return S_OK;
  t_channels->Prune(LiveLinks());
  // A call without a limit still gets a connection within the creation's.
  const DWORD connectLimit =
      limit == 0 ? CoGetCallTimeLimit(CoCallKindCreate) : MillisecondsLeft(deadline);
  int socket = -1;
  if (const HRESULT hr = endpoint->Connect(connectLimit, &socket, error); FAILED(hr)) return hr;
  *channel = t_channels->Add(*key, socket);
  return S_OK;
}

void* SurrogateLink::CopyFromRegion(std::uint64_t bytes) {
  const std::shared_ptr<SurrogateEndpoint> sender = Sender().endpoint;
  if (bytes > kMaxReplyBytes || sender == nullptr) return nullptr;
  void* block = CoTaskMemAlloc(bytes);
  if (block != nullptr && FAILED(sender->ReadRegion(block, bytes))) {
    CoTaskMemFree(block);
    return nullptr;
  }
  return block;
}

bool SurrogateLink::RegionReachable() const {
  const std::shared_ptr<SurrogateEndpoint> sender = Sender().endpoint;
  return m_regionReachable.load() && sender != nullptr && sender->RegionReachable();
}

HRESULT SurrogateLink::Failed(const char* method, std::uint64_t key, HRESULT hr, DWORD limit,
                              const std::string& unreachable) {
  // A failure while a surrogate is made is the making's own.
  if (Replaying()) return hr;
  const std::int64_t seenUs = KCGenTime::Now().GetMicroseconds();
  std::lock_guard lock(m_lossMutex);
  {
    std::lock_guard state(m_mutex);
    // Another call met this loss first, or the surrogate has been replaced since.
    if (key != m_present.key || !m_live.load()) return hr;
  }
  m_live.store(false);
  std::string cause = CauseOfLoss(method, hr, limit, unreachable);
  if (CoGetRestartAfterOutage() != 0 && m_restarts < kMaxRestarts) {
    ++m_restarts;
    std::string error;
    cause += SUCCEEDED(Launch(limit, &error)) ? "; restarted" : "; the restart failed: " + error;
  }
  CoReportOutage(m_clsid, seenUs, cause.c_str());
  return hr;
}

std::string SurrogateLink::CauseOfLoss(const char* method, HRESULT hr, DWORD limit,
                                       const std::string& unreachable) {
  const std::shared_ptr<SurrogateEndpoint> endpoint = Endpoint();
  if (hr == RPC_E_TIMEOUT) {
    endpoint->Kill();
    return "no answer to " + std::string(method) + " within " + Seconds(limit);
  }
  // The connection broke: the surrogate died or is dying, or the way to it broke; what ended
  // it is the cause.
  std::string cause;
  if (endpoint->WaitEnded(kEndWaitMs, &cause) != S_OK) {
    endpoint->Kill();
    cause = unreachable.empty() ? "closed its connection" : unreachable;
  }
  return *method != '\0' ? cause + " in " + method : cause;
}

}  // namespace surrogate
