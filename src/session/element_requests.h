// Answers the event generator threads' element requests, as the host application does on its
// window thread: a thread of its own makes the message window, reads it and destroys it, since
// a window's messages reach only the thread that made it. The request names the worker by its
// thread id, and the answer gives the coding scheme's elements for the waiting events.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "events/event_generator_thread.h"
#include "platform/com_types.h"
#include "session/coding_scheme.h"
#include "session/export.h"
#include "session/request_figures.h"

namespace lumplg {

class SESSION_EXPORT ElementRequests {
 public:
  // threads, scheme and figures must outlive the object; figures gets what each request
  // brought. Threads may be added until the first of them
  // is started, as only a started worker posts requests; then the list stays as it is.
  // Throws RecordingError when the window cannot be made.
  ElementRequests(const std::vector<std::unique_ptr<KACPlgExternalEventGeneratorThread>>& threads,
                  CodingScheme& scheme, RequestFigures& figures);
  // Answers every request posted before, then destroys the window.
  ~ElementRequests();
  ElementRequests(const ElementRequests&) = delete;
  ElementRequests& operator=(const ElementRequests&) = delete;

  // The window that the threads post to; gone once the object is.
  HWND Window() const { return m_window; }

 private:
  void Serve(std::promise<HWND> made);
  void Answer(std::uint32_t threadId);

  const std::vector<std::unique_ptr<KACPlgExternalEventGeneratorThread>>& m_threads;
  CodingScheme& m_scheme;
  RequestFigures& m_figures;
  HWND m_window = nullptr;  // (RO) once the constructor returns
  std::thread m_thread;
};

}  // namespace lumplg
