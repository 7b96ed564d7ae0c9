// The configurable test event generator: delivers the behaviour's scripted events when they
// are due, events_per_poll generated ones at each poll of a recording and events_per_second
// ones as the recording's clock brings them.
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "plugins/common/class_factory.h"
#include "plugins/common/generator.h"
#include "plugins/common/records.h"
#include "plugins/common/server.h"
#include "plugins/common/text.h"

namespace test_server {
namespace {

// Frees the item arrays of the first count records, then the block itself. Records from count on
// must own no items, as their arrays would leak.
void FreeEvents(KACPlgEventRecord* records, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) CoTaskMemFree(records[i].items);
  CoTaskMemFree(records);
}

// False when the item array could not be allocated.
bool FillEvent(KACPlgEventRecord& record, const ScriptedEvent& event) {
  record.type = event.type;
  record.time = event.timeUs;
  CopyText(record.firstName, event.firstName);
  CopyText(record.secondName, event.secondName);
  CopyText(record.thirdName, event.thirdName);
  CopyText(record.comment, event.comment);
  record.items = AllocateRecords<KACPlgEventItemRecord>(event.items.size());
  // An event without items may have a null array; null is a failure just when items were wanted.
  if (record.items == nullptr && !event.items.empty()) return false;
  record.itemCount = static_cast<LONG>(event.items.size());
  for (std::size_t i = 0; i < event.items.size(); ++i) {
    const ScriptedItem& item = event.items[i];
    CopyText(record.items[i].name, item.name);
    record.items[i].value = item.value;
    record.items[i].type = item.type;
    CopyText(record.items[i].text, item.text);
  }
  return true;
}

// Gives the events as one block whose records own their item arrays. The outputs are written after
// the last record is filled, so an empty list or a failure leaves the zero and null that Poll has
// set.
HRESULT WriteEvents(const std::vector<ScriptedEvent>& events, LONG* count,
                    KACPlgEventRecord** array) {
  if (events.empty()) return S_OK;
  auto* records = AllocateRecords<KACPlgEventRecord>(events.size());
  if (records == nullptr) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!FillEvent(records[i], events[i])) {
      // Record i has no item array, since its allocation is what failed, so the i records before
      // it are the ones to clean up.
      FreeEvents(records, i);
      return E_OUTOFMEMORY;
    }
  }
  *count = static_cast<LONG>(events.size());
  *array = records;
  return S_OK;
}

// Makes the record of an inconsistent reply; Poll passes it to InconsistentReply. For
// kItemsExceedBlock the record claims two items in a block of one, or none if that block could not
// be allocated.
void BreakEvent(KACPlgEventRecord& record, ReplyKind kind) {
  CopyText(record.firstName, u"Inconsistent");
  if (kind == ReplyKind::kUnterminatedText) FillUnterminated(record.firstName);
  if (kind == ReplyKind::kItemsExceedBlock) {
    record.items = AllocateRecords<KACPlgEventItemRecord>(1);
    record.itemCount = record.items == nullptr ? 0 : 2;
  }
}

std::u16string Numbered(const char* name, std::int64_t number) {
  return Utf16FromUtf8(name + std::to_string(number));
}

// The k-th event of events_per_poll.
ScriptedEvent GeneratedEvent(std::int64_t k, std::int64_t timeUs) {
  // The names cycle with periods 4, 3 and 5, so a combination returns after 60 events. For k = 7
  // they are First3, Third1 and Item2, and the item's value is 7.
  return {timeUs,
          0,
          Numbered("First", k % 4),
          u"",
          Numbered("Third", k % 3),
          u"",
          {{Numbered("Item", k % 5), 0, static_cast<double>(k), u""}}};
}

// The k-th event of events_per_second: two items and a short comment, as a coder's mark has.
ScriptedEvent PacedEvent(std::int64_t k, std::int64_t timeUs) {
  ScriptedEvent event = GeneratedEvent(k, timeUs);
  event.comment = u"paced";
  event.items.push_back({Numbered("Level", k % 7), 1, static_cast<double>(k % 100) * 0.5, u""});
  return event;
}

// How many events of events_per_second the recording's clock has brought by timeUs.
std::int64_t PacedDue(const Behaviour& b, std::int64_t timeUs) {
  if (b.eventsPerSecond <= 0 || timeUs <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(timeUs) * 1e-6 *
                                   static_cast<double>(b.eventsPerSecond));
}

class EventGenerator final : public Generator<IExternalEventGenerator> {
 public:
  explicit EventGenerator(std::uint8_t index) : Generator(index, IID_IExternalEventGenerator) {}

  // Both callbacks go to Run: the first does the poll, the second leaves an array behind if the
  // behaviour asks for it.
  HRESULT GetEvents(LONG* count, KACPlgEventRecord** events, boolean* complete) override {
    return Run(
        {"GetEvents"}, "GetEvents",
        [this, count, events, complete](const Behaviour& b) {
          return Poll(b, count, events, complete);
        },
        [count, events](const Behaviour& b) {
          if (b.leaveArrayOnFailure) LeaveArrayBehind(count, events);
        });
  }

 private:
  void Restart() override {
    scriptedSent_.clear();
    generated_ = 0;
    paced_ = 0;
    delivered_ = 0;
  }

  std::string_view DefaultReplyMethod(ReplyKind) const override { return "GetEvents"; }

  // [lock]
  HRESULT Poll(const Behaviour& b, LONG* count, KACPlgEventRecord** events, boolean* complete) {
    if (count == nullptr || events == nullptr || complete == nullptr) return E_POINTER;
    *count = 0;
    *events = nullptr;
    *complete = 0;
    // Before a first recording a poll succeeds with no events and is not complete.
    if (!Started() && !Stopped()) return S_OK;
    if (Completed()) {
      *complete = 1;
      return S_OK;
    }
    // Comes before DueEvents, so an inconsistent reply marks no scripted event as sent and uses up
    // no generated number.
    if (const auto kind = TakeReply("GetEvents", b)) {
      return InconsistentReply(*kind, count, events, BreakEvent);
    }
    const std::vector<ScriptedEvent> due = DueEvents(b);
    if (const HRESULT hr = WriteEvents(due, count, events); FAILED(hr)) return hr;
    delivered_ += static_cast<std::int64_t>(due.size());
    ServerState::Get().AddDelivered(Index(), static_cast<std::int64_t>(due.size()));
    *complete = PollCompletes(b, true) ? 1 : 0;
    return S_OK;
  }

  // [lock] The scripted events whose time has come, the paced ones up to now or the stop and,
  // while recording, the generated ones; no more than max_events in all.
  std::vector<ScriptedEvent> DueEvents(const Behaviour& b) {
    std::vector<ScriptedEvent> due;
    const auto room = [&] {
      return b.maxEvents < 0 || delivered_ + static_cast<std::int64_t>(due.size()) < b.maxEvents;
    };
    const std::int64_t nowUs = ElapsedUs();
    scriptedSent_.resize(b.events.size());
    for (std::size_t i = 0; i < b.events.size() && room(); ++i) {
      if (scriptedSent_[i] || b.events[i].timeUs > nowUs) continue;
      due.push_back(b.events[i]);
      scriptedSent_[i] = true;
    }
    const std::int64_t pacedDue = PacedDue(b, Stopped() ? StopUs() : nowUs);
    for (; paced_ < pacedDue && room(); ++paced_) {
      const double timeUs =
          static_cast<double>(paced_) * 1e6 / static_cast<double>(b.eventsPerSecond);
      due.push_back(PacedEvent(paced_, static_cast<std::int64_t>(timeUs)));
    }
    if (Stopped()) return due;
    for (std::int64_t n = 0; n < b.eventsPerPoll && room(); ++n) {
      due.push_back(GeneratedEvent(generated_++, nowUs));
    }
    return due;
  }

  std::vector<bool> scriptedSent_;  // (lock) by index of the behaviour's events
  std::int64_t generated_ = 0;      // (lock) of events_per_poll
  std::int64_t paced_ = 0;          // (lock) of events_per_second
  std::int64_t delivered_ = 0;      // (lock) in this recording
};

}  // namespace

// The shared server code reads this constant; ServerState, for one, builds the class names and
// ProgIDs from it.
const TestServerKind kServerKind = TestServerKind::kEvent;

// Returns null when memory runs out, as the allocation does not throw.
IClassFactory* NewClassFactory(std::uint8_t index) {
  return new (std::nothrow) ClassFactory<EventGenerator>(index);
}

}  // namespace test_server
