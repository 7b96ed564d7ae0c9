// KACPlgComWrapperEdgImpl: the data generator's own operations on top of the common ones.
#pragma once

#include <vector>

#include "com/reply_converter.h"
#include "com/wrapper_base.h"

class LUMPLUGIN_EXPORT KACPlgComWrapperEdgImpl : public KACPlgComWrapperBase {
 public:
  explicit KACPlgComWrapperEdgImpl(ComPtr<IExternalDataGenerator> plugin);
  ~KACPlgComWrapperEdgImpl() override;

  // Appends the plug-in's channels.
  bool GetChannels(std::vector<Plg::KACPlgChannelInfo>* channels) noexcept;
  // Appends the samples of one poll; *complete is written only on success.
  bool GetData(std::vector<Plg::KACPluginData>* samples, bool* complete) noexcept;
  // The samples of one poll, read in place (KACPlgReplyConverter::ReadData); *complete is
  // written only on success.
  bool ReadData(const KACPlgReplyConverter::DataReader& read, bool* complete) noexcept;
};
