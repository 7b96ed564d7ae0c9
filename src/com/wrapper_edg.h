// KACPlgComWrapperEdg: an external data generator, as the host and the data thread see it.
#pragma once

#include <vector>

#include "com/wrapper_edg_impl.h"
#include "com/wrapper_handle.h"
#include "lumplugin_export.h"

class LUMPLUGIN_EXPORT KACPlgComWrapperEdg
    : public KACPlgComWrapperHandle<KACPlgComWrapperEdgImpl> {
 public:
  using KACPlgComWrapperHandle::KACPlgComWrapperHandle;
  ~KACPlgComWrapperEdg() override;

  // [host thread] Appends the plug-in's channels.
  bool GetChannels(std::vector<Plg::KACPlgChannelInfo>* channels);
  // [worker thread] Appends one poll's samples; *complete is written only on success.
  bool GetData(std::vector<Plg::KACPluginData>* samples, bool* complete);
  // [worker thread] One poll's records where the plug-in put them, handed to read once their
  // count fits the plug-in's block, and only when there are any; the block is freed after read
  // returns. *complete is written only on success.
  bool ReadData(const KACPlgReplyConverter::DataReader& read, bool* complete);
};
