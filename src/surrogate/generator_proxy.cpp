/*
 * Stands in for a plug-in's generator interface in the host and forwards its methods over a
 * SurrogateLink. A method builds a request in one lambda and unpacks the response in another; the
 * link makes the call in between. Successful SetMode, LoadSettings, Notify, Start and Stop calls
 * are also remembered by the link, which can hand them back through Replay to bring a plug-in to
 * the same state again. Delivered events and samples are rebuilt as records of the host's
 * allocator, with their times moved by the link's shift.
 */
#include "surrogate/generator_proxy.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "surrogate/compact_events.h"
#include "surrogate/reply_blocks.h"
#include "surrogate/sample_runs.h"

namespace surrogate {

namespace {

using Client = ::Generator::Client;

// Borrows the memory: it must stay valid until the request's setter has copied it.
capnp::Data::Reader Bytes(const void* bytes, std::size_t size) {
  return capnp::Data::Reader(static_cast<const kj::byte*>(bytes), size);
}

// Counts the terminator, so u"ab" is 6 bytes and an empty text 2, while null is 0.
std::size_t TextBytes(const char16_t* text) {
  return text == nullptr ? 0 : (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
}

// A time of a restarted plug-in, moved onto the recording's time; saturated, since a plug-in's
// times are its own word.
std::int64_t Shifted(std::int64_t time, std::int64_t shift) {
  std::int64_t shifted = 0;
  if (!__builtin_add_overflow(time, shift, &shifted)) return shifted;
  // The sum can only overflow in the direction of the shift, so the shift's sign picks the limit:
  // a time 2 above the minimum moved by -5 becomes the minimum.
  return shift > 0 ? std::numeric_limits<std::int64_t>::max()
                   : std::numeric_limits<std::int64_t>::min();
}

template <typename Record>
void ShiftTimes(Record* records, std::size_t count, std::int64_t shift) {
  if (shift == 0 || records == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) records[i].time = Shifted(records[i].time, shift);
}

// A settings request with the host's folder, which may be null.
template <typename Request>
Request WithFolder(Request request, const char16_t* folder) {
  // The flag tells the other side whether the folder was null, as opposed to an empty text.
  request.setHasFolder(folder != nullptr);
  request.setFolder(Bytes(folder, TextBytes(folder)));
  return request;
}

// The call's result alone.
template <typename Response>
HRESULT Result(Response&& response) {
  return response.getHr();
}

// Records of the host's own allocator from the records that fit the plug-in's block; none for
// more than a reply may hold, which the host's checks then refuse for its count.
template <typename Record>
Record* Records(capnp::Data::Reader bytes) {
  return bytes.size() <= kMaxReplyBytes ? static_cast<Record*>(BlockOf(bytes)) : nullptr;
}

}  // namespace

// The replayer holds a bare pointer to this proxy, so it may be called only while the proxy lives.
template <typename Interface>
GeneratorProxy<Interface>::GeneratorProxy(std::shared_ptr<SurrogateLink> link, REFIID iid)
    : m_link(std::move(link)), m_iid(iid) {
  m_link->SetReplayer([this](const ToldCall& call) { return Replay(call); });
}

// Goes through the same public methods as the host's own calls, so a replayed Start or Stop has
// its time worked out by the link anew, and a replayed call that succeeds is passed to Remember
// again.
template <typename Interface>
HRESULT GeneratorProxy<Interface>::Replay(const ToldCall& call) {
  switch (call.kind) {
    case ToldCall::kMode:
      return SetMode(call.code);
    case ToldCall::kLoadSettings:
      // Restores the difference between a null folder and an empty one, which the stored text
      // alone cannot show.
      return LoadSettings(call.hasFolder ? call.folder.c_str() : nullptr);
    case ToldCall::kNotify:
      return Notify(call.code);
    case ToldCall::kStart:
      return Start(call.time);
    case ToldCall::kStop:
      return Stop(call.time);
  }
  // Reached only for a kind outside the cases above.
  return E_UNEXPECTED;
}

// Failed calls are not remembered, so a replay does not repeat something the plug-in refused.
// Success codes other than S_OK count as success.
template <typename Interface>
HRESULT GeneratorProxy<Interface>::Told(HRESULT hr, ToldCall call) {
  if (SUCCEEDED(hr)) m_link->Remember(std::move(call));
  return hr;
}

template <typename Interface>
HRESULT GeneratorProxy<Interface>::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Answers to IUnknown and the one interface it was made for; any other request gets a null
  // pointer, as COM requires.
  if (riid != IID_IUnknown && riid != m_iid) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The reference handed out belongs to the caller, who must Release it.
  AddRef();
  *object = static_cast<Interface*>(this);
  return S_OK;
}

template <typename Interface>
ULONG GeneratorProxy<Interface>::Release() {
  // The count is copied first, since the member is gone once the object has deleted itself.
  const ULONG left = --m_references;
  if (left == 0) delete this;
  return left;
}

template <typename Interface>
HRESULT GeneratorProxy<Interface>::GetInfo(KACPlgDescription* description) {
  if (description == nullptr) return E_POINTER;
  return m_link->Call(
      "GetInfo", CoCallKindLifecycle, [](Client& c) { return c.getInfoRequest(); },
      [description](auto&& response) {
        const HRESULT hr = response.getHr();
        const auto bytes = response.getDescription();
        if (SUCCEEDED(hr)) {
          // Copies the smaller of the two sizes: a longer reply cannot overrun the caller's
          // struct, and a shorter one leaves the struct's tail as the caller had it.
          std::memcpy(description, bytes.begin(), std::min(bytes.size(), sizeof *description));
        }
        return hr;
      });
}

template <typename Interface>
HRESULT GeneratorProxy<Interface>::Reserved() {
  return m_link->Call(
      "Reserved", CoCallKindLifecycle, [](Client& c) { return c.reservedRequest(); },
      [](auto&& response) { return Result(response); });
}

template <typename Interface>
HRESULT GeneratorProxy<Interface>::GetStatus(std::int32_t* status) {
  if (status == nullptr) return E_POINTER;
  return m_link->Call(
      "GetStatus", CoCallKindLifecycle, [](Client& c) { return c.getStatusRequest(); },
      [status](auto&& response) {
        const HRESULT hr = response.getHr();
        // On failure the caller's variable keeps its old value.
        if (SUCCEEDED(hr)) *status = response.getStatus();
        return hr;
      });
}

template <typename Interface>
HRESULT GeneratorProxy<Interface>::SetMode(std::int32_t mode) {
  return Told(m_link->Call(
                  "SetMode", CoCallKindLifecycle,
                  [mode](Client& c) {
                    auto request = c.setModeRequest();
                    request.setMode(mode);
                    return request;
                  },
                  [](auto&& response) { return Result(response); }),
              {ToldCall::kMode, mode, {}, false, {}});
}

// The remembered call holds the folder's text together with whether there was one, so that Replay
// can pass null again.
template <typename Interface>
HRESULT GeneratorProxy<Interface>::LoadSettings(const char16_t* folder) {
  return Told(m_link->Call(
                  "LoadSettings", CoCallKindLifecycle,
                  [folder](Client& c) { return WithFolder(c.loadSettingsRequest(), folder); },
                  [](auto&& response) { return Result(response); }),
              {ToldCall::kLoadSettings, 0, folder != nullptr ? folder : u"", folder != nullptr});
}

// Not passed through Told: saving is not part of what a replay repeats.
template <typename Interface>
HRESULT GeneratorProxy<Interface>::SaveSettings(const char16_t* folder) {
  return m_link->Call(
      "SaveSettings", CoCallKindLifecycle,
      [folder](Client& c) { return WithFolder(c.saveSettingsRequest(), folder); },
      [](auto&& response) { return Result(response); });
}

// Made with the dialog call kind, unlike the lifecycle calls around it, and not remembered for
// replay.
template <typename Interface>
HRESULT GeneratorProxy<Interface>::ShowSettingsDialog(boolean flag) {
  return m_link->Call(
      "ShowSettingsDialog", CoCallKindDialog,
      [flag](Client& c) {
        auto request = c.showSettingsDialogRequest();
        request.setFlag(flag);
        return request;
      },
      [](auto&& response) { return Result(response); });
}

template <typename Interface>
HRESULT GeneratorProxy<Interface>::Notify(std::int32_t code) {
  return Told(m_link->Call(
                  "Notify", CoCallKindLifecycle,
                  [code](Client& c) {
                    auto request = c.notifyRequest();
                    request.setCode(code);
                    return request;
                  },
                  [](auto&& response) { return Result(response); }),
              {ToldCall::kNotify, code, {}, false, {}});
}

// The plug-in gets the instant the link derives from start, but start itself is remembered.
// Remembering the derived value would send it through StartInstant a second time on replay.
template <typename Interface>
HRESULT GeneratorProxy<Interface>::Start(tagKCIdtDateTime start) {
  const tagKCIdtDateTime given = m_link->StartInstant(start);
  return Told(m_link->Call(
                  "Start", CoCallKindLifecycle,
                  [&given](Client& c) {
                    auto request = c.startRequest();
                    request.setTime(Bytes(&given, sizeof given));
                    return request;
                  },
                  [](auto&& response) { return Result(response); }),
              {ToldCall::kStart, 0, {}, false, start});
}

// As in Start, the link's instant is sent and the host's own is remembered.
template <typename Interface>
HRESULT GeneratorProxy<Interface>::Stop(tagKCIdtDateTime stop) {
  const tagKCIdtDateTime given = m_link->StopInstant(stop);
  return Told(m_link->Call(
                  "Stop", CoCallKindLifecycle,
                  [&given](Client& c) {
                    auto request = c.stopRequest();
                    request.setTime(Bytes(&given, sizeof given));
                    return request;
                  },
                  [](auto&& response) { return Result(response); }),
              {ToldCall::kStop, 0, {}, false, stop});
}

// The three outputs are written only when the call succeeds. The count is the plug-in's own figure
// and can differ from the number of records delivered; the records are null when none came or they
// exceed the reply limit.
HRESULT EventGeneratorProxy::GetEvents(std::int32_t* count, KACPlgEventRecord** events,
                                       boolean* complete) {
  if (count == nullptr || events == nullptr || complete == nullptr) return E_POINTER;
  return Link().Call(
      "GetEvents", CoCallKindPoll, [](Client& c) { return c.getEventsRequest(); },
      [this, count, events, complete](auto&& response) {
        const HRESULT hr = response.getHr();
        if (FAILED(hr)) return hr;
        const auto delivered = response.getEvents();
        KACPlgEventRecord* records = EventRecords(delivered);
        // Bounded by the events delivered, not by the reported count, which could run past the
        // block.
        if (records != nullptr) ShiftTimes(records, delivered.size(), Link().TimeShift());
        *count = response.getCount();
        *events = records;
        *complete = response.getComplete();
        return hr;
      });
}

// Channels carry over as raw bytes of the contract's records, with no time shift. A block over the
// reply limit gives null while the count is still reported.
HRESULT DataGeneratorProxy::GetChannels(std::int32_t* count, KACPlgChannelRecord** channels) {
  if (count == nullptr || channels == nullptr) return E_POINTER;
  return Link().Call(
      "GetChannels", CoCallKindLifecycle, [](Client& c) { return c.getChannelsRequest(); },
      [count, channels](auto&& response) {
        const HRESULT hr = response.getHr();
        if (FAILED(hr)) return hr;
        *count = response.getCount();
        *channels = Records<KACPlgChannelRecord>(response.getChannels());
        return hr;
      });
}

// Samples come by one of three ways, tried in this order: the shared region, runs that are
// expanded again, or plain record bytes. On failure the outputs stay untouched.
HRESULT DataGeneratorProxy::GetData(std::int32_t* count, KACPlgDataRecord** data,
                                    boolean* complete) {
  if (count == nullptr || data == nullptr || complete == nullptr) return E_POINTER;
  return Link().Call(
      "GetData", CoCallKindPoll,
      [this](Client& c) {
        auto request = c.getDataRequest();
        // Asked anew for each request, so the reply uses the region only if the host can reach it
        // at that time.
        request.setUseRegion(Link().RegionReachable());
        return request;
      },
      [this, count, data, complete](auto&& response) {
        const HRESULT hr = response.getHr();
        if (FAILED(hr)) return hr;
        *count = response.getCount();
        // Never more than the count names: a surrogate cannot make the host take more.
        const std::size_t most =
            std::min<std::size_t>(std::max(*count, 0), kMaxReplyBytes / sizeof(KACPlgDataRecord));
        // Cuts the announced size to what the count allows: a count of 3 admits at most three
        // records' bytes, and a zero or negative count admits none, so the region is then skipped.
        const std::uint64_t inRegion =
            std::min<std::uint64_t>(response.getInRegion(), most * sizeof(KACPlgDataRecord));
        if (inRegion > 0) {
          *data = static_cast<KACPlgDataRecord*>(Link().CopyFromRegion(inRegion));
        } else if (response.hasRuns()) {
          *data = RecordsOfRuns(response.getRuns(), most);
        } else {
          *data = Records<KACPlgDataRecord>(response.getData());
        }
        // The number of records comes from the size of the block really allocated, as the reported
        // count may be larger.
        ShiftTimes(*data, CoTaskMemSize(*data) / sizeof(KACPlgDataRecord), Link().TimeShift());
        *complete = response.getComplete();
        return hr;
      });
}

// The member templates are defined in this source file, so the two interfaces in use are
// instantiated here for other sources to link against; a further interface needs its own line.
template class GeneratorProxy<IExternalEventGenerator>;
template class GeneratorProxy<IExternalDataGenerator>;

}  // namespace surrogate
