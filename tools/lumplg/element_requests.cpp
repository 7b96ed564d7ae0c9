/*
 * Serve runs on the object's own thread, takes element requests from the window's queue and passes
 * each to Answer. Answer finds the worker with that thread id, resolves its buffered events and
 * gives it the element maps. The destructor sets m_stop and joins, so the thread never outlives
 * the members it uses.
 */
#include "element_requests.h"

#include "platform/messages.h"

namespace lumplg {

namespace {
// Bounds each wait for a message, so that Serve soon sees m_stop.
constexpr DWORD kCheckForStopMs = 100;
}

// m_thread is declared last, so the other members are ready when Serve starts.
ElementRequests::ElementRequests(
    HWND window, const std::vector<std::unique_ptr<KACPlgExternalEventGeneratorThread>>& threads,
    CodingScheme& scheme)
    : m_window(window), m_threads(threads), m_scheme(scheme), m_thread([this] { Serve(); }) {}

ElementRequests::~ElementRequests() {
  m_stop = true;
  m_thread.join();
}

void ElementRequests::Serve() {
  constexpr UINT request = KACPlgExternalEventGeneratorThread::kElementRequestMessage;
  while (!m_stop) {
    MSG message;
    const BOOL got = GetMessageW(&message, m_window, request, request, kCheckForStopMs);
    if (got == TRUE) Answer(static_cast<std::uint32_t>(message.wParam));
    if (got == -1) return;  // the window is gone
  }
}

void ElementRequests::Answer(std::uint32_t threadId) {
  for (const auto& thread : m_threads) {
    if (thread->GetThreadId() != threadId) continue;
    std::vector<Plg::KACPluginEvent> events;
    thread->GetBufferedEvents(&events);
    const CodingScheme::Maps maps = m_scheme.Resolve(events);
    thread->UpdateCssElements(maps.firstNames, maps.thirdNames, maps.items, maps.itemTexts);
    return;
  }
}

}  // namespace lumplg
