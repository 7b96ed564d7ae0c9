// The event generator thread opened up for tests, and a host that answers its element request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "events/event_generator_thread.h"
#include "platform/messages.h"

namespace events_test {

using ElementMap = KACPlgExternalEventGeneratorThread::ElementMap;

class EventThreadProbe : public KACPlgExternalEventGeneratorThread {
 public:
  using KACPlgExternalEventGeneratorThread::ConvertEventState;
  using KACPlgExternalEventGeneratorThread::DropWrittenRecords;
  using KACPlgExternalEventGeneratorThread::eMappingAwaitingElements;
  using KACPlgExternalEventGeneratorThread::eMappingIdle;
  using KACPlgExternalEventGeneratorThread::eMappingPolling;
  using KACPlgExternalEventGeneratorThread::eMappingReadyToInsert;
  using KACPlgExternalEventGeneratorThread::EMappingState;
  using KACPlgExternalEventGeneratorThread::GetEventRecords;
  using KACPlgExternalEventGeneratorThread::GetMappingState;
  using KACPlgExternalEventGeneratorThread::GetPendingNames;
  using KACPlgExternalEventGeneratorThread::InsertEvents;
  using KACPlgExternalEventGeneratorThread::KACPlgExternalEventGeneratorThread;
  using KACPlgExternalEventGeneratorThread::SetPollInterval;
  using KACPlgExternalEventGeneratorThread::UpdateCssNeeded;
  // The base thread's own notification queue, to send codes that the host never sends.
  using KCGenThread::PostNotification;
};

// A host's coding scheme that learns every name it is asked about: each new first name, third
// name and (item name, item text) pair gets the next id, counted from firstId.
class LearningCodingScheme {
 public:
  explicit LearningCodingScheme(std::int32_t firstId = 100) : m_nextId(firstId) {}

  // What the host does on the element request.
  void Answer(KACPlgExternalEventGeneratorThread& thread) {
    std::vector<Plg::KACPluginEvent> events;
    thread.GetBufferedEvents(&events);
    for (const Plg::KACPluginEvent& event : events) Learn(event);
    thread.UpdateCssElements(firstNames, thirdNames, itemElements, itemTexts);
  }

  void Learn(const Plg::KACPluginEvent& event) {
    Add(firstNames, event.firstName);
    Add(thirdNames, event.thirdName);
    for (const Plg::KACPluginEventItem& item : event.items) {
      if (Find(item.itemName, item.itemText) != 0) continue;
      itemElements[m_nextId] = item.itemName;
      itemTexts[m_nextId] = item.itemText;
      ++m_nextId;
    }
  }

  // The id of the item element for the pair; 0 when there is none.
  std::int32_t Find(const std::u16string& name, const std::u16string& text) const {
    for (const auto& [id, elementName] : itemElements) {
      if (elementName == name && itemTexts.at(id) == text) return id;
    }
    return 0;
  }
  static std::int32_t IdOf(const ElementMap& map, const std::u16string& name) {
    for (const auto& [id, elementName] : map) {
      if (elementName == name) return id;
    }
    return 0;
  }

  ElementMap firstNames;
  ElementMap thirdNames;
  ElementMap itemElements;
  ElementMap itemTexts;

 private:
  void Add(ElementMap& map, const std::u16string& name) {
    if (IdOf(map, name) == 0) map[m_nextId++] = name;
  }

  std::int32_t m_nextId;
};

// Waits for the next message of the window; false when none came in time.
inline bool WaitForMessage(HWND window, MSG* message,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return GetMessageW(message, window, 0, 0, static_cast<DWORD>(timeout.count())) == TRUE;
}

inline Plg::KACPluginEventItem Item(std::int32_t type, std::u16string name, double value = 0.0,
                                    std::u16string text = u"") {
  return {type, std::move(name), value, std::move(text)};
}

inline Plg::KACPluginEvent Event(std::u16string first, std::u16string third,
                                 std::vector<Plg::KACPluginEventItem> items = {},
                                 std::int64_t time = 0,
                                 Plg::EPluginEventType type = Plg::ePluginEventTypePoint,
                                 std::u16string comment = u"") {
  Plg::KACPluginEvent event;
  event.eventType = type;
  event.time = time;
  event.firstName = std::move(first);
  event.thirdName = std::move(third);
  event.items = std::move(items);
  event.comment = std::move(comment);
  return event;
}

}  // namespace events_test
