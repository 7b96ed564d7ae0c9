// What the element requests of each event generator brought during a recording, by the
// generator's place among the session's: added to by the requests' window thread, read by the
// report at any time, also after the window and the threads are gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "session/export.h"

namespace lumplg {

class SESSION_EXPORT RequestFigures {
 public:
  struct Figures {
    std::int64_t requests = 0;
    std::int64_t unknownEvents = 0;  // events naming an element the scheme lacked until then
  };

  void Add(std::size_t generator, std::int64_t unknownEvents) {
    std::lock_guard lock(m_mutex);
    Figures& figures = m_figures[generator];
    ++figures.requests;
    figures.unknownEvents += unknownEvents;
  }
  Figures Of(std::size_t generator) const {
    std::lock_guard lock(m_mutex);
    const auto figures = m_figures.find(generator);
    return figures == m_figures.end() ? Figures{} : figures->second;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::size_t, Figures> m_figures;  // (m_mutex)
};

}  // namespace lumplg
