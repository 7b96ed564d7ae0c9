/*
 * Serves the host's calls by running them on the plug-in object through Activation::Run, which
 * refuses them once Close has begun, and puts the result code and outputs in the reply. Replies
 * with events or data pass through Hold, which settles whether they go whole, in pieces or as a
 * bare count; NextPiece then picks the records for the current call, and the plug-in's blocks are
 * released once AllSent says so. Data leaves as runs, through the shared region or straight from
 * the plug-in's block, which must then outlive the message. The stubs share g_regionOwner, so one
 * connection at a time fills the region.
 */
#include "surrogate/generator_stub.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "host/general/time.h"
#include "platform/surrogate_api.h"
#include "surrogate/compact_events.h"
#include "surrogate/reply_blocks.h"
#include "surrogate/sample_runs.h"

namespace surrogate {

namespace {

// The host's text, terminated; null when the host passed none.
std::u16string Text(capnp::Data::Reader bytes) {
  // The division drops an odd last byte: 7 bytes give 3 characters, and the copy below takes 6
  // bytes.
  std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), bytes.begin(), text.size() * sizeof(char16_t));
  return text;
}

// Copies no more than both sides hold: bytes missing from a short input stay zero, and those
// beyond the structure are ignored.
tagKCIdtDateTime DateTime(capnp::Data::Reader bytes) {
  tagKCIdtDateTime time{};
  std::memcpy(&time, bytes.begin(), std::min(bytes.size(), sizeof time));
  return time;
}

// A view without a copy: the records must stay in place for as long as the reader, or a message
// that refers to it, is used.
capnp::Data::Reader Bytes(const void* records, std::size_t size) {
  return capnp::Data::Reader(static_cast<const kj::byte*>(records), size);
}

// Replies smaller than this go through the socket; the region pays off for bulk data.
constexpr std::size_t kRegionThreshold = 256 * 1024;

// The connection whose last reply is in the shared region, until its host's next call: the
// region holds one reply at a time.
std::atomic<GeneratorStub*> g_regionOwner{nullptr};

// LoadSettings or SaveSettings with the host's folder (or the surrogate's own, when it has
// one), null when the host passed none.
template <typename Context>
kj::Promise<void> WithFolder(Context& context, const Activation& activation,
                             HRESULT (IExternalGenerator::*call)(const char16_t*)) {
  const auto params = context.getParams();
  // Kept in a local because the plug-in gets a pointer into it, which must hold until Run returns.
  const std::u16string folder =
      activation.settingsFolder.empty() ? Text(params.getFolder()) : activation.settingsFolder;
  // The host's flag alone decides on null, so a call without a folder stays one even when the
  // surrogate has its own.
  const char16_t* argument = params.getHasFolder() ? folder.c_str() : nullptr;
  context.getResults().setHr(
      activation.Run([&] { return (activation.Generator()->*call)(argument); }));
  return kj::READY_NOW;
}

}  // namespace

bool Activation::Enter() const {
  // The test and the count share one lock; otherwise Close could find nobody inside between them
  // and report the object idle just before a call enters it.
  std::lock_guard lock(m_mutex);
  if (m_closed) return false;
  ++m_inside;
  return true;
}

void Activation::Leave() const {
  std::lock_guard lock(m_mutex);
  // Close waits for zero, so only the last call out needs to wake it.
  if (--m_inside == 0) m_left.notify_all();
}

bool Activation::Close(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  // Stays set even when the wait below runs out. A false result therefore means that calls are
  // still inside, while later ones already get RPC_E_DISCONNECTED from Run.
  m_closed = true;
  return m_left.wait_for(lock, limit, [this] { return m_inside == 0; });
}

// Reports the stored outcome of making the object and does not enter it, so it also answers when
// there is no object.
kj::Promise<void> GeneratorStub::activation(ActivationContext context) {
  auto results = context.getResults();
  results.setHr(m_activation.hr);
  results.setError(m_activation.error);
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::getInfo(GetInfoContext context) {
  // Zeroed first, so that fields the plug-in leaves alone reach the host as zero and not as
  // leftover stack bytes.
  KACPlgDescription description{};
  const HRESULT hr =
      m_activation.Run([&] { return m_activation.Generator()->GetInfo(&description); });
  auto results = context.getResults();
  results.setHr(hr);
  if (SUCCEEDED(hr)) results.setDescription(Bytes(&description, sizeof description));
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::reserved(ReservedContext context) {
  context.getResults().setHr(
      m_activation.Run([&] { return m_activation.Generator()->Reserved(); }));
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::getStatus(GetStatusContext context) {
  std::int32_t status = 0;
  const HRESULT hr = m_activation.Run([&] { return m_activation.Generator()->GetStatus(&status); });
  auto results = context.getResults();
  results.setHr(hr);
  if (SUCCEEDED(hr)) results.setStatus(status);
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::setMode(SetModeContext context) {
  const std::int32_t mode = context.getParams().getMode();
  context.getResults().setHr(
      m_activation.Run([&] { return m_activation.Generator()->SetMode(mode); }));
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::loadSettings(LoadSettingsContext context) {
  return WithFolder(context, m_activation, &IExternalGenerator::LoadSettings);
}

kj::Promise<void> GeneratorStub::saveSettings(SaveSettingsContext context) {
  return WithFolder(context, m_activation, &IExternalGenerator::SaveSettings);
}

kj::Promise<void> GeneratorStub::showSettingsDialog(ShowSettingsDialogContext context) {
  const boolean flag = context.getParams().getFlag();
  context.getResults().setHr(
      m_activation.Run([&] { return m_activation.Generator()->ShowSettingsDialog(flag); }));
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::notify(NotifyContext context) {
  const std::int32_t code = context.getParams().getCode();
  context.getResults().setHr(
      m_activation.Run([&] { return m_activation.Generator()->Notify(code); }));
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::start(StartContext context) {
  const tagKCIdtDateTime time = DateTime(context.getParams().getTime());
  context.getResults().setHr(
      m_activation.Run([&] { return m_activation.Generator()->Start(time); }));
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::stop(StopContext context) {
  const tagKCIdtDateTime time = DateTime(context.getParams().getTime());
  context.getResults().setHr(
      m_activation.Run([&] { return m_activation.Generator()->Stop(time); }));
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::getEvents(GetEventsContext context) {
  auto results = context.getResults();
  if (m_activation.events == nullptr) {
    results.setHr(E_NOINTERFACE);
    return kj::READY_NOW;
  }
  // While pieces are outstanding the plug-in is not asked. For a reply of three pieces, the first
  // call runs GetEvents and the next two only read m_events.
  if (!m_events.pieced) {
    std::int32_t count = 0;
    KACPlgEventRecord* records = nullptr;
    boolean complete = 0;
    const HRESULT hr = m_activation.Run(
        [&] { return m_activation.events->GetEvents(&count, &records, &complete); });
    results.setHr(hr);
    // After a failed call nothing is read or freed, as the host does.
    if (FAILED(hr)) return kj::READY_NOW;
    m_events = HoldEvents(records, hr, count, complete);
  }
  const auto* records = static_cast<const KACPlgEventRecord*>(m_events.block);
  const Piece piece =
      NextPiece(m_events, [this](std::size_t i) { return HeldEventBytes(m_events.items[i]); });
  // The held code goes with each piece, so a success code other than S_OK is repeated on calls
  // that never reach the plug-in.
  results.setHr(m_events.hr);
  // Can exceed the number of events written below: if the plug-in claims 10 records and its block
  // holds 4, the host gets the count 10 with 4 events.
  results.setCount(piece.count);
  results.setComplete(piece.complete);
  auto events = results.initEvents(static_cast<unsigned>(piece.end - piece.first));
  for (std::size_t i = piece.first; i < piece.end; ++i) {
    WriteEvent(records[i], m_events.items[i], events[static_cast<unsigned>(i - piece.first)]);
  }
  // The message must not point into the records by now, since their blocks are given up before it
  // is sent.
  if (AllSent(m_events)) ReleaseEvents(m_events);
  return kj::READY_NOW;
}

GeneratorStub::HeldReply GeneratorStub::HoldEvents(KACPlgEventRecord* records, HRESULT hr,
                                                   std::int32_t count, boolean complete) {
  const std::size_t readable = ReadableRecords(count, records, sizeof(KACPlgEventRecord));
  // A count of zero or less has no records to miss and passes; a positive one must be matched in
  // full by the block.
  bool consistent = count <= 0 || readable == static_cast<std::size_t>(count);
  bool eachFits = true;
  std::uint64_t bytes = 0;
  std::vector<std::size_t> items(readable);
  for (std::size_t i = 0; i < readable; ++i) {
    const KACPlgEventRecord& record = records[i];
    items[i] = ReadableRecords(record.itemCount, record.items, sizeof(KACPlgEventItemRecord));
    consistent = consistent &&
                 (record.itemCount <= 0 || items[i] == static_cast<std::size_t>(record.itemCount));
    // One event above the limit fits no piece: NextPiece would stop in front of it on each call
    // and never get further. Such a reply is therefore not cut up at all.
    eachFits = eachFits && HeldEventBytes(items[i]) <= kMaxReplyBytes;
    bytes += HeldEventBytes(items[i]);
  }
  HeldReply held = Hold(records, hr, count, complete, readable, consistent && eachFits, bytes);
  held.items = std::move(items);
  return held;
}

// Item blocks are listed before anything is freed, because their addresses stand in the record
// block. Two events may name the same items block, so the list can hold repeats. The reset clears
// pieced, which lets the next getEvents call the plug-in again.
void GeneratorStub::ReleaseEvents(HeldReply& held) {
  const auto* records = static_cast<const KACPlgEventRecord*>(held.block);
  std::vector<void*> blocks;
  blocks.reserve(held.readable + 1);
  for (std::size_t i = 0; i < held.readable; ++i) blocks.push_back(records[i].items);
  blocks.push_back(held.block);
  FreeDistinct(blocks);
  held = {};
}

GeneratorStub::HeldReply GeneratorStub::Hold(void* block, HRESULT hr, std::int32_t count,
                                             boolean complete, std::size_t readable,
                                             bool consistent, std::uint64_t bytes) {
  HeldReply held;
  held.block = block;
  held.hr = hr;
  held.count = count;
  held.complete = complete;
  held.readable = readable;
  // Measures only the readable records, not what the count claims.
  held.fits = bytes <= kMaxReplyBytes;
  // What the host would refuse goes whole, as its count alone when too large, so that the host
  // refuses it as it would in-process.
  held.pieced = !held.fits && consistent;
  return held;
}

// Advances held.sent, so each call continues where the last ended. If the limit were 100 bytes and
// three records took 40 each, the first piece would be [0, 2) with 80 bytes and the second [2, 3).
template <typename BytesOf>
GeneratorStub::Piece GeneratorStub::NextPiece(HeldReply& held, BytesOf bytesOf) {
  // Not cut up: either all readable records go with the plug-in's own count, or, when too large,
  // that count goes with none.
  if (!held.pieced) return {0, held.fits ? held.readable : 0, held.count, held.complete};
  const std::size_t first = held.sent;
  std::size_t end = first;
  for (std::uint64_t bytes = 0; end < held.readable && bytes + bytesOf(end) <= kMaxReplyBytes;
       ++end) {
    bytes += bytesOf(end);
  }
  held.sent = end;
  // The plug-in's completion flag is held back until the last piece, or the host would be told it
  // is done with records still waiting here.
  const boolean complete = end == held.readable ? held.complete : boolean{0};
  return {first, end, static_cast<std::int32_t>(end - first), complete};
}

kj::Promise<void> GeneratorStub::getChannels(GetChannelsContext context) {
  auto results = context.getResults();
  if (m_activation.data == nullptr) {
    results.setHr(E_NOINTERFACE);
    return kj::READY_NOW;
  }
  std::int32_t count = 0;
  KACPlgChannelRecord* records = nullptr;
  const HRESULT hr =
      m_activation.Run([&] { return m_activation.data->GetChannels(&count, &records); });
  results.setHr(hr);
  if (FAILED(hr)) return kj::READY_NOW;
  results.setCount(count);
  const std::size_t bytes =
      ReadableRecords(count, records, sizeof(KACPlgChannelRecord)) * sizeof(KACPlgChannelRecord);
  // The setter copies the bytes into the message, so the block can be freed straight after.
  // Channels are not cut up: above the limit the host gets the count alone.
  if (bytes <= kMaxReplyBytes) results.setChannels(Bytes(records, bytes));
  CoTaskMemFree(records);
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::getData(GetDataContext context) {
  auto results = context.getResults();
  if (m_activation.data == nullptr) {
    results.setHr(E_NOINTERFACE);
    return kj::READY_NOW;
  }
  // A new call of this connection means the host has copied the last reply out of the region.
  GiveRegionBack();
  if (!m_data.pieced) {
    std::int32_t count = 0;
    KACPlgDataRecord* records = nullptr;
    boolean complete = 0;
    const HRESULT hr =
        m_activation.Run([&] { return m_activation.data->GetData(&count, &records, &complete); });
    results.setHr(hr);
    if (FAILED(hr)) return kj::READY_NOW;
    const std::size_t readable = ReadableRecords(count, records, sizeof(KACPlgDataRecord));
    m_data = Hold(records, hr, count, complete, readable,
                  count <= 0 || readable == static_cast<std::size_t>(count),
                  readable * sizeof(KACPlgDataRecord));
  }
  // Records have one fixed size here, so each piece but the last holds as many as the limit
  // allows.
  const Piece piece =
      NextPiece(m_data, [](std::size_t) { return std::uint64_t{sizeof(KACPlgDataRecord)}; });
  results.setHr(m_data.hr);
  results.setCount(piece.count);
  results.setComplete(piece.complete);
  SendData(piece, context.getParams().getUseRegion(), results);
  // Must follow SendData, which sets the mark that tells ReleaseData whether a reply points into
  // the block.
  if (AllSent(m_data)) ReleaseData(m_data);
  return kj::READY_NOW;
}

void GeneratorStub::SendData(const Piece& piece, bool useRegion,
                             ::Generator::GetDataResults::Builder results) {
  const auto* records = static_cast<const KACPlgDataRecord*>(m_data.block) + piece.first;
  const std::size_t bytes = (piece.end - piece.first) * sizeof(KACPlgDataRecord);
  // Also covers a null block and a reply that goes as its count alone.
  if (bytes == 0) return;
  if (!useRegion) return WriteRuns({records, piece.end - piece.first}, results);
  // The size is tested first, so a small reply never claims the region from other connections.
  if (bytes >= kRegionThreshold && TakeRegion()) {
    void* region = nullptr;
    std::size_t size = 0;
    if (SUCCEEDED(CoMapHostRegion(&region, &size)) && bytes <= size) {
      std::memcpy(region, records, bytes);
      // The host learns the byte count only. The region stays claimed after this return, until
      // this connection's next getData or its end.
      results.setInRegion(bytes);
      return;
    }
    GiveRegionBack();
  }
  // The samples go out from the plug-in's own block, uncopied: the block is kept until two
  // replies after its last, when the host has long read them and released their messages.
  auto orphanage = capnp::Orphanage::getForMessageContaining(results);
  results.adoptData(orphanage.referenceExternalData(Bytes(records, bytes)));
  // Marks the whole block, not just this piece: one reference is enough to delay the free, even if
  // other pieces went through the region.
  m_data.referenced = true;
}

void GeneratorStub::ReleaseData(HeldReply& held) {
  if (held.referenced) {
    KeepUntilSent(held.block);
  } else {
    CoTaskMemFree(held.block);
  }
  held = {};
}

// Two readings, so that the host can tell the time spent here from the time on the way; the second
// is taken as late as possible.
kj::Promise<void> GeneratorStub::clock(ClockContext context) {
  const std::int64_t received = KCGenTime::Now().GetMicroseconds();
  auto results = context.getResults();
  results.setReceived(received);
  results.setSent(KCGenTime::Now().GetMicroseconds());
  return kj::READY_NOW;
}

// The loop over m_sent comes last because ReleaseData may still add the held block to it.
GeneratorStub::~GeneratorStub() {
  GiveRegionBack();
  ReleaseEvents(m_events);
  ReleaseData(m_data);
  for (void* block : m_sent) CoTaskMemFree(block);
}

bool GeneratorStub::TakeRegion() {
  GeneratorStub* free = nullptr;
  // A failed exchange writes the present owner into free, so the second test accepts a region this
  // connection already holds.
  return g_regionOwner.compare_exchange_strong(free, this) || free == this;
}

void GeneratorStub::GiveRegionBack() {
  GeneratorStub* mine = this;
  // Changes nothing unless this connection is the owner, so it may be called at any time without
  // taking the region from another.
  g_regionOwner.compare_exchange_strong(mine, nullptr);
}

void GeneratorStub::KeepUntilSent(void* block) {
  m_sent.push_back(block);
  // With room for two, keeping blocks A, B and then C frees A. Only blocks that a reply pointed
  // into count here.
  if (m_sent.size() > kRepliesInFlight) {
    CoTaskMemFree(m_sent.front());
    m_sent.pop_front();
  }
}

}  // namespace surrogate
