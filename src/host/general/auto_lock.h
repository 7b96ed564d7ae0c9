// KCGenAutoLock: holds a KCGenCriticalSection for its scope.
#pragma once

#include "host/general/critical_section.h"

// Unlocks on every way out of the scope, exceptions included. The section is not owned and must
// outlive this object.
class KCGenAutoLock {
 public:
  explicit KCGenAutoLock(KCGenCriticalSection* section) : m_section(section) { m_section->Lock(); }
  ~KCGenAutoLock() { m_section->Unlock(); }
  KCGenAutoLock(const KCGenAutoLock&) = delete;
  KCGenAutoLock& operator=(const KCGenAutoLock&) = delete;

 private:
  KCGenCriticalSection* m_section;
};
