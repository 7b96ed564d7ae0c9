// KCGenTmTimerClient: what a timer calls once per interval.
#pragma once

#include "host/general/export.h"

class GENERALU_EXPORT KCGenTmTimerClient {
 public:
  virtual ~KCGenTmTimerClient();

 protected:
  friend class KCGenTmTimerBase;
  // [timer thread] Once per interval while the timer runs.
  virtual void Notify() = 0;
};
