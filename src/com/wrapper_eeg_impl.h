// KACPlgComWrapperEegImpl: the event generator's own operation on top of the common ones.
#pragma once

#include <vector>

#include "com/wrapper_base.h"

class LUMPLUGIN_EXPORT KACPlgComWrapperEegImpl : public KACPlgComWrapperBase {
 public:
  explicit KACPlgComWrapperEegImpl(ComPtr<IExternalEventGenerator> plugin);
  ~KACPlgComWrapperEegImpl() override;

  // Appends the events of one poll; *complete is written only on success.
  bool GetEvents(std::vector<Plg::KACPluginEvent>* events, bool* complete) noexcept;
};
