#include "com/reply_converter.h"
#include "com/wrapper_edg_impl.h"
#include "com/wrapper_eeg_impl.h"

namespace {

// Runs one fetch: the plug-in call (its out-parameters preset), then the conversion, which
// frees what the plug-in handed over. The completion flag is written only on success.
template <typename Fetch, typename Convert>
bool FetchReply(bool valid, Fetch&& fetch, Convert&& convert) noexcept {
  if (!valid) return false;
  try {
    if (FAILED(fetch())) return false;
  } catch (...) {
    return false;
  }
  try {
    return convert();
  } catch (...) {
    return false;
  }
}

}  // namespace

KACPlgComWrapperEegImpl::KACPlgComWrapperEegImpl(ComPtr<IExternalEventGenerator> plugin)
    : KACPlgComWrapperBase(plugin) {}

KACPlgComWrapperEegImpl::~KACPlgComWrapperEegImpl() = default;

bool KACPlgComWrapperEegImpl::GetEvents(std::vector<Plg::KACPluginEvent>* events,
                                        bool* complete) noexcept {
  auto* plugin = static_cast<IExternalEventGenerator*>(Plugin());
  std::int32_t count = 0;
  KACPlgEventRecord* records = nullptr;
  boolean done = 0;
  const bool ok = FetchReply(
      plugin != nullptr && events != nullptr && complete != nullptr,
      [&] { return plugin->GetEvents(&count, &records, &done); },
      [&] { return KACPlgReplyConverter::ConvertEvents(count, records, events); });
  if (ok) *complete = done != 0;
  return ok;
}

KACPlgComWrapperEdgImpl::KACPlgComWrapperEdgImpl(ComPtr<IExternalDataGenerator> plugin)
    : KACPlgComWrapperBase(plugin) {}

KACPlgComWrapperEdgImpl::~KACPlgComWrapperEdgImpl() = default;

bool KACPlgComWrapperEdgImpl::GetChannels(std::vector<Plg::KACPlgChannelInfo>* channels) noexcept {
  auto* plugin = static_cast<IExternalDataGenerator*>(Plugin());
  std::int32_t count = 0;
  KACPlgChannelRecord* records = nullptr;
  return FetchReply(
      plugin != nullptr && channels != nullptr,
      [&] { return plugin->GetChannels(&count, &records); },
      [&] { return KACPlgReplyConverter::ConvertChannels(count, records, channels); });
}

bool KACPlgComWrapperEdgImpl::GetData(std::vector<Plg::KACPluginData>* samples,
                                      bool* complete) noexcept {
  auto* plugin = static_cast<IExternalDataGenerator*>(Plugin());
  std::int32_t count = 0;
  KACPlgDataRecord* records = nullptr;
  boolean done = 0;
  const bool ok = FetchReply(
      plugin != nullptr && samples != nullptr && complete != nullptr,
      [&] { return plugin->GetData(&count, &records, &done); },
      [&] { return KACPlgReplyConverter::ConvertData(count, records, samples); });
  if (ok) *complete = done != 0;
  return ok;
}
