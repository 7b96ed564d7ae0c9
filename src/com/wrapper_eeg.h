// KACPlgComWrapperEeg: an external event generator, as the host and the event thread see it.
#pragma once

#include <vector>

#include "com/wrapper_eeg_impl.h"
#include "com/wrapper_handle.h"
#include "lumplugin_export.h"

class LUMPLUGIN_EXPORT KACPlgComWrapperEeg
    : public KACPlgComWrapperHandle<KACPlgComWrapperEegImpl> {
 public:
  using KACPlgComWrapperHandle::KACPlgComWrapperHandle;
  ~KACPlgComWrapperEeg() override;

  // [worker thread] Appends one poll's events; *complete is written only on success.
  bool GetEvents(std::vector<Plg::KACPluginEvent>* events, bool* complete);
};
