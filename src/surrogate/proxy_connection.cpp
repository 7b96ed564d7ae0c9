#include "surrogate/proxy_connection.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "host/comutils/utils.h"
#include "host/general/time.h"
#include "surrogate/reply_blocks.h"

namespace surrogate {

namespace {

constexpr DWORD kEndWaitMs = 2000;

std::string RegistryForm(REFCLSID guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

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

std::atomic<std::uint64_t> g_nextLink{1};
std::mutex g_liveMutex;
std::vector<std::uint64_t>* g_liveLinks = new std::vector<std::uint64_t>;  // never destroyed

std::vector<std::uint64_t> LiveLinks() {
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

HRESULT SurrogateLink::Start(const std::string& program, REFCLSID clsid, REFIID riid,
                             std::shared_ptr<SurrogateLink>* link, std::string* error) {
  std::shared_ptr<SurrogateLink> made(new SurrogateLink(program, clsid, riid));
  std::lock_guard lock(made->m_lossMutex);
  const HRESULT hr = made->Launch(CoGetCallTimeLimit(CoCallKindCreate), error);
  if (FAILED(hr)) return hr;
  *link = std::move(made);
  return S_OK;
}

SurrogateLink::SurrogateLink(const std::string& program, REFCLSID clsid, REFIID riid)
    : m_program(program), m_clsid(clsid), m_iid(riid) {}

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
  CoReleaseSurrogate(m_present.process);
  for (const Instance& lost : m_retired) CoReleaseSurrogate(lost.process);
}

HRESULT SurrogateLink::Launch(DWORD limitMs, std::string* error) {
  const std::string clsidText = RegistryForm(m_clsid);
  const std::string iidText = RegistryForm(m_iid);
  const char* args[] = {m_program.c_str(), clsidText.c_str(), iidText.c_str(), nullptr};
  CoSurrogateProcess* process = nullptr;
  if (const HRESULT hr = CoStartSurrogate(m_program.c_str(), args, &process); FAILED(hr)) {
    *error = "cannot start the surrogate " + m_program;
    return hr;
  }
  std::vector<ToldCall> told;
  std::function<HRESULT(const ToldCall&)> replayer;
  {
    std::lock_guard lock(m_mutex);
    told = m_told;
    if (m_present.process != nullptr) m_retired.push_back(m_present);
    replayer = m_replayer;
    std::lock_guard live(g_liveMutex);
    // The lost surrogate's connections go with each thread's next new one.
    std::erase(*g_liveLinks, m_present.key);
    m_present = {g_nextLink++, process, 0, {}};
    g_liveLinks->push_back(m_present.key);
  }
  t_launch = {this, limitMs, Deadline(limitMs)};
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
    CoKillSurrogate(m_present.process);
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
  if (Replaying()) return;
  std::lock_guard lock(m_mutex);
  m_told.push_back(std::move(call));
}

CoSurrogateProcess* SurrogateLink::Process() {
  std::lock_guard lock(m_mutex);
  return m_present.process;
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
  return (KCGenTimeDiff(sender.timeShiftUs) + KCGenTimeDiff(sender.atStart.transit) - moved)
      .GetMicroseconds();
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
  if (mapping.offset == 0 && mapping.transit == 0) return instant;
  return Moved(instant,
               (KCGenTimeDiff(mapping.offset) + KCGenTimeDiff(mapping.transit)).GetMicroseconds());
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
    m_clock = {m_estimate.Offset(), m_estimate.Transit()};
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
  return Exchange(CoGetCallTimeLimit(CoCallKindLifecycle), make, read, &key, &hr) && hr == S_OK;
}

Channel* SurrogateLink::ChannelOfThisThread(std::uint64_t* key) {
  CoSurrogateProcess* process = nullptr;
  {
    std::lock_guard lock(m_mutex);
    process = m_present.process;
    *key = m_present.key;
  }
  if (t_channels == nullptr) t_channels = std::make_unique<ThreadChannels>();
  if (Channel* channel = t_channels->Find(*key)) return channel;
  t_channels->Prune(LiveLinks());
  int socket = -1;
  if (FAILED(CoConnectSurrogate(process, &socket))) return nullptr;
  return t_channels->Add(*key, socket);
}

void* SurrogateLink::CopyFromRegion(std::uint64_t bytes) {
  if (bytes > kMaxReplyBytes) return nullptr;
  void* block = CoTaskMemAlloc(bytes);
  if (block != nullptr && FAILED(CoReadSurrogateRegion(Sender().process, block, bytes))) {
    CoTaskMemFree(block);
    return nullptr;
  }
  return block;
}

HRESULT SurrogateLink::Failed(const char* method, std::uint64_t key, HRESULT hr, DWORD limit) {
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
  std::string cause = CauseOfLoss(method, hr, limit);
  if (CoGetRestartAfterOutage() != 0 && m_restarts < kMaxRestarts) {
    ++m_restarts;
    std::string error;
    cause += SUCCEEDED(Launch(limit, &error)) ? "; restarted" : "; the restart failed: " + error;
  }
  CoReportOutage(m_clsid, seenUs, cause.c_str());
  return hr;
}

std::string SurrogateLink::CauseOfLoss(const char* method, HRESULT hr, DWORD limit) {
  CoSurrogateProcess* process = Process();
  if (hr == RPC_E_TIMEOUT) {
    CoKillSurrogate(process);
    return "no answer to " + std::string(method) + " within " + Seconds(limit);
  }
  // The connection broke: the surrogate died or is dying; what ended it is the cause.
  char* how = nullptr;
  std::string cause;
  if (CoWaitSurrogate(process, kEndWaitMs, &how) == S_OK) {
    cause = how;
  } else {
    CoKillSurrogate(process);
    cause = "closed its connection";
  }
  CoTaskMemFree(how);
  return *method != '\0' ? cause + " in " + method : cause;
}

}  // namespace surrogate
