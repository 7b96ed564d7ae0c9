/*
 * Fetches events, channels and data samples from a plug-in and converts each reply or hands it to
 * a reader. Each fetch goes through FetchReply, which checks the arguments, calls the plug-in,
 * converts, and reports a reply that could not be taken. GetData and ReadData also share FetchData
 * and differ there only in the conversion they pass in.
 */
#include "com/reply_converter.h"
#include "com/wrapper_edg_impl.h"
#include "com/wrapper_eeg_impl.h"

namespace {

// Runs one fetch: the plug-in call (its out-parameters preset), then the conversion, which
// frees what the plug-in handed over; a reply that the conversion does not take is refused.
// The completion flag is written only on success.
template <typename Fetch, typename Convert, typename Refused>
bool FetchReply(bool valid, Fetch&& fetch, Convert&& convert, Refused&& refused) noexcept {
  if (!valid) return false;
  try {
    // A failed call ends here: its out-parameters are not looked at, and it does not count as a
    // refused reply.
    if (FAILED(fetch())) return false;
  } catch (...) {
    return false;
  }
  bool taken = false;
  try {
    taken = convert();
  } catch (...) {
    // An exception while converting, such as a failed allocation or one thrown by the reader,
    // counts as a refusal. Uncaught, it would end the program, since this function is noexcept.
    taken = false;
  }
  if (!taken) refused();
  return taken;
}

// One data fetch: the records go to convert, which frees them.
template <typename Convert, typename Refused>
bool FetchData(IExternalDataGenerator* plugin, bool valid, bool* complete, Convert&& convert,
               Refused&& refused) noexcept {
  // A plug-in that reports success but sets nothing thus yields zero records and an unfinished
  // transfer, not stray values.
  LONG count = 0;
  KACPlgDataRecord* records = nullptr;
  boolean done = 0;
  // The null tests go in as a value, so the lambda dereferences plugin only after they have
  // passed.
  const bool ok = FetchReply(
      plugin != nullptr && valid && complete != nullptr,
      [&] { return plugin->GetData(&count, &records, &done); },
      [&] { return convert(count, records); }, refused);
  // Success implies that complete is not null. Any nonzero done counts as complete, so 1 and 255
  // both give true.
  if (ok) *complete = done != 0;
  return ok;
}

}  // namespace

KACPlgComWrapperEegImpl::KACPlgComWrapperEegImpl(ComPtr<IExternalEventGenerator> plugin)
    : KACPlgComWrapperBase(plugin) {}

KACPlgComWrapperEegImpl::~KACPlgComWrapperEegImpl() = default;

bool KACPlgComWrapperEegImpl::GetEvents(std::vector<Plg::KACPluginEvent>* events,
                                        bool* complete) noexcept {
  // The downcast holds because the constructor accepts only an event generator.
  auto* plugin = static_cast<IExternalEventGenerator*>(Plugin());
  LONG count = 0;
  KACPlgEventRecord* records = nullptr;
  boolean done = 0;
  const bool ok = FetchReply(
      plugin != nullptr && events != nullptr && complete != nullptr,
      [&] { return plugin->GetEvents(&count, &records, &done); },
      [&] { return KACPlgReplyConverter::ConvertEvents(count, records, events); },
      [this] { CountRefusedReply(); });
  if (ok) *complete = done != 0;
  return ok;
}

KACPlgComWrapperEdgImpl::KACPlgComWrapperEdgImpl(ComPtr<IExternalDataGenerator> plugin)
    : KACPlgComWrapperBase(plugin) {}

KACPlgComWrapperEdgImpl::~KACPlgComWrapperEdgImpl() = default;

bool KACPlgComWrapperEdgImpl::GetChannels(std::vector<Plg::KACPlgChannelInfo>* channels) noexcept {
  auto* plugin = static_cast<IExternalDataGenerator*>(Plugin());
  LONG count = 0;
  KACPlgChannelRecord* records = nullptr;
  return FetchReply(
      plugin != nullptr && channels != nullptr,
      [&] { return plugin->GetChannels(&count, &records); },
      [&] { return KACPlgReplyConverter::ConvertChannels(count, records, channels); },
      [this] { CountRefusedReply(); });
}

bool KACPlgComWrapperEdgImpl::GetData(std::vector<Plg::KACPluginData>* samples,
                                      bool* complete) noexcept {
  return FetchData(
      static_cast<IExternalDataGenerator*>(Plugin()), samples != nullptr, complete,
      [samples](std::int32_t count, KACPlgDataRecord* records) {
        return KACPlgReplyConverter::ConvertData(count, records, samples);
      },
      [this] { CountRefusedReply(); });
}

bool KACPlgComWrapperEdgImpl::ReadData(const KACPlgReplyConverter::DataReader& read,
                                       bool* complete) noexcept {
  // An empty read is turned away before the plug-in is asked, so no poll's samples are lost to it.
  return FetchData(
      static_cast<IExternalDataGenerator*>(Plugin()), static_cast<bool>(read), complete,
      [&read](std::int32_t count, KACPlgDataRecord* records) {
        return KACPlgReplyConverter::ReadData(count, records, read);
      },
      [this] { CountRefusedReply(); });
}
