// KCGenCriticalSection: a lock that one thread may take again while holding it.
#pragma once

#include <mutex>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenCriticalSection {
 public:
  KCGenCriticalSection() = default;
  KCGenCriticalSection(const KCGenCriticalSection&) = delete;
  KCGenCriticalSection& operator=(const KCGenCriticalSection&) = delete;
  virtual ~KCGenCriticalSection();

  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};
