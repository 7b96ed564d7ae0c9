#include "session/element_requests.h"

#include <utility>

#include "platform/messages.h"
#include "recording/recording_error.h"

namespace lumplg {

namespace {
constexpr UINT kRequestMessage = KACPlgExternalEventGeneratorThread::kElementRequestMessage;
// Ends the window thread. Queued behind every request posted before it, so none is lost.
constexpr UINT kStopMessage = WM_USER + 1;
}  // namespace

ElementRequests::ElementRequests(
    const std::vector<std::unique_ptr<KACPlgExternalEventGeneratorThread>>& threads,
    CodingScheme& scheme, RequestFigures& figures)
    : m_threads(threads), m_scheme(scheme), m_figures(figures) {
  std::promise<HWND> made;
  std::future<HWND> window = made.get_future();
  // The promise lives on the window thread, so it is never destroyed while it is set.
  m_thread = std::thread([this, made = std::move(made)]() mutable { Serve(std::move(made)); });
  m_window = window.get();
  if (m_window != nullptr) return;
  m_thread.join();
  throw RecordingError("cannot make the message window for the event generators");
}

ElementRequests::~ElementRequests() {
  PostMessageW(m_window, kStopMessage, 0, 0);
  m_thread.join();
}

void ElementRequests::Serve(std::promise<HWND> made) {
  const HWND window = CreateMessageWindow();
  made.set_value(window);
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, window, 0, 0) == TRUE && message.message != kStopMessage) {
    if (message.message == kRequestMessage) Answer(static_cast<std::uint32_t>(message.wParam));
  }
  // A worker left behind that still posts finds the window gone, which is safe.
  DestroyWindow(window);
}

void ElementRequests::Answer(std::uint32_t threadId) {
  for (std::size_t i = 0; i < m_threads.size(); ++i) {
    const auto& thread = m_threads[i];
    if (thread->GetThreadId() != threadId) continue;
    std::vector<Plg::KACPluginEvent> events;
    thread->GetBufferedEvents(&events);
    std::int64_t unknownEvents = 0;
    const CodingScheme::Maps maps = m_scheme.Resolve(events, &unknownEvents);
    m_figures.Add(i, unknownEvents);
    thread->UpdateCssElements(maps.firstNames, maps.thirdNames, maps.items, maps.itemTexts);
    return;
  }
}

}  // namespace lumplg
