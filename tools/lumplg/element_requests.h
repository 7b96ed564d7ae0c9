// Answers the event generator threads' element requests on a thread of its own, as the host
// application does on its window thread: the request names the worker by its thread id, and
// the answer gives the coding scheme's elements for the waiting events.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "coding_scheme.h"
#include "events/event_generator_thread.h"
#include "platform/com_types.h"

namespace lumplg {

class ElementRequests {
 public:
  // threads and scheme must outlive the object; the thread list stays as it is meanwhile.
  ElementRequests(HWND window,
                  const std::vector<std::unique_ptr<KACPlgExternalEventGeneratorThread>>& threads,
                  CodingScheme& scheme);
  ~ElementRequests();
  ElementRequests(const ElementRequests&) = delete;
  ElementRequests& operator=(const ElementRequests&) = delete;

 private:
  void Serve();
  void Answer(std::uint32_t threadId);

  HWND m_window;
  const std::vector<std::unique_ptr<KACPlgExternalEventGeneratorThread>>& m_threads;
  CodingScheme& m_scheme;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace lumplg
