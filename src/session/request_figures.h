// What the element requests of each event generator brought during a recording: added to by
// the requests' window thread, read by the report at any time, also after the window is gone.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "events/event_generator_thread.h"
#include "session/export.h"

namespace lumplg {

class SESSION_EXPORT RequestFigures {
 public:
  struct Figures {
    std::int64_t requests = 0;
    std::int64_t unknownEvents = 0;  // events naming an element the scheme lacked until then
  };

  void Add(const KACPlgExternalEventGeneratorThread& thread, std::int64_t unknownEvents) {
    std::lock_guard lock(m_mutex);
    Figures& figures = m_figures[&thread];
    ++figures.requests;
    figures.unknownEvents += unknownEvents;
  }
  Figures Of(const KACPlgExternalEventGeneratorThread& thread) const {
    std::lock_guard lock(m_mutex);
    const auto figures = m_figures.find(&thread);
    return figures == m_figures.end() ? Figures{} : figures->second;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<const KACPlgExternalEventGeneratorThread*, Figures> m_figures;  // (m_mutex)
};

}  // namespace lumplg
