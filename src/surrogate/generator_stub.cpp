#include "surrogate/generator_stub.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "host/general/time.h"
#include "platform/surrogate_api.h"
#include "surrogate/reply_blocks.h"

namespace surrogate {

namespace {

// The host's text, terminated; null when the host passed none.
std::u16string Text(capnp::Data::Reader bytes) {
  std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), bytes.begin(), text.size() * sizeof(char16_t));
  return text;
}

tagKCIdtDateTime DateTime(capnp::Data::Reader bytes) {
  tagKCIdtDateTime time{};
  std::memcpy(&time, bytes.begin(), std::min(bytes.size(), sizeof time));
  return time;
}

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
  const std::u16string folder =
      activation.settingsFolder.empty() ? Text(params.getFolder()) : activation.settingsFolder;
  const char16_t* argument = params.getHasFolder() ? folder.c_str() : nullptr;
  context.getResults().setHr(
      activation.Run([&] { return (activation.Generator()->*call)(argument); }));
  return kj::READY_NOW;
}

}  // namespace

bool Activation::Enter() const {
  std::lock_guard lock(m_mutex);
  if (m_closed) return false;
  ++m_inside;
  return true;
}

void Activation::Leave() const {
  std::lock_guard lock(m_mutex);
  if (--m_inside == 0) m_left.notify_all();
}

bool Activation::Close(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  m_closed = true;
  return m_left.wait_for(lock, limit, [this] { return m_inside == 0; });
}

kj::Promise<void> GeneratorStub::activation(ActivationContext context) {
  auto results = context.getResults();
  results.setHr(m_activation.hr);
  results.setError(m_activation.error);
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::getInfo(GetInfoContext context) {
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
  std::int32_t count = 0;
  KACPlgEventRecord* records = nullptr;
  boolean complete = 0;
  const HRESULT hr =
      m_activation.Run([&] { return m_activation.events->GetEvents(&count, &records, &complete); });
  results.setHr(hr);
  // After a failed call nothing is read or freed, as the host does.
  if (FAILED(hr)) return kj::READY_NOW;
  results.setCount(count);
  results.setComplete(complete);
  const std::size_t readable = ReadableRecords(count, records, sizeof(KACPlgEventRecord));
  std::vector<std::size_t> items(readable);
  std::uint64_t bytes = readable * sizeof(KACPlgEventRecord);
  for (std::size_t i = 0; i < readable; ++i) {
    items[i] =
        ReadableRecords(records[i].itemCount, records[i].items, sizeof(KACPlgEventItemRecord));
    bytes += items[i] * sizeof(KACPlgEventItemRecord);
  }
  // Too large a reply goes as its count alone, which the host refuses.
  const std::size_t sent = bytes <= kMaxReplyBytes ? readable : 0;
  auto events = results.initEvents(static_cast<unsigned>(sent));
  for (std::size_t i = 0; i < sent; ++i) {
    const KACPlgEventRecord& record = records[i];
    auto event = events[static_cast<unsigned>(i)];
    event.setRecord(Bytes(&record, sizeof record));
    event.setHasItems(items[i] > 0);
    if (items[i] > 0) {
      event.setItems(Bytes(record.items, items[i] * sizeof(KACPlgEventItemRecord)));
    }
  }
  std::vector<void*> blocks;
  blocks.reserve(readable + 1);
  for (std::size_t i = 0; i < readable; ++i) blocks.push_back(records[i].items);
  blocks.push_back(records);
  FreeDistinct(blocks);
  return kj::READY_NOW;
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
  std::int32_t count = 0;
  KACPlgDataRecord* records = nullptr;
  boolean complete = 0;
  const HRESULT hr =
      m_activation.Run([&] { return m_activation.data->GetData(&count, &records, &complete); });
  results.setHr(hr);
  if (FAILED(hr)) return kj::READY_NOW;
  results.setCount(count);
  results.setComplete(complete);
  const std::size_t bytes =
      ReadableRecords(count, records, sizeof(KACPlgDataRecord)) * sizeof(KACPlgDataRecord);
  if (bytes > kMaxReplyBytes) {  // its count alone, which the host refuses
    CoTaskMemFree(records);
    return kj::READY_NOW;
  }
  if (bytes >= kRegionThreshold && TakeRegion()) {
    void* region = nullptr;
    std::size_t size = 0;
    if (SUCCEEDED(CoMapHostRegion(&region, &size)) && bytes <= size) {
      std::memcpy(region, records, bytes);
      results.setInRegion(bytes);
      CoTaskMemFree(records);
      return kj::READY_NOW;
    }
    GiveRegionBack();
  }
  // The samples go out from the plug-in's own block, uncopied: the block is kept until two
  // replies later, when the host has long read this one and released its message.
  if (bytes > 0) {
    auto orphanage = capnp::Orphanage::getForMessageContaining(results);
    results.adoptData(orphanage.referenceExternalData(Bytes(records, bytes)));
  }
  KeepUntilSent(records);
  return kj::READY_NOW;
}

kj::Promise<void> GeneratorStub::clock(ClockContext context) {
  const std::int64_t received = KCGenTime::Now().GetMicroseconds();
  auto results = context.getResults();
  results.setReceived(received);
  results.setSent(KCGenTime::Now().GetMicroseconds());
  return kj::READY_NOW;
}

GeneratorStub::~GeneratorStub() {
  GiveRegionBack();
  for (void* block : m_sent) CoTaskMemFree(block);
}

bool GeneratorStub::TakeRegion() {
  GeneratorStub* free = nullptr;
  return g_regionOwner.compare_exchange_strong(free, this) || free == this;
}

void GeneratorStub::GiveRegionBack() {
  GeneratorStub* mine = this;
  g_regionOwner.compare_exchange_strong(mine, nullptr);
}

void GeneratorStub::KeepUntilSent(void* block) {
  m_sent.push_back(block);
  if (m_sent.size() > kRepliesInFlight) {
    CoTaskMemFree(m_sent.front());
    m_sent.pop_front();
  }
}

}  // namespace surrogate
