/*
 * Plays a script to a polling host. OnStart fixes the script for the recording in playing_ and
 * sets next_ to its first event; each GetEvents call then copies the events that are due into
 * newly allocated records and moves next_ past them. Loading settings replaces script_ only, so a
 * recording under way keeps its script. The records come from the COM task allocator, because the
 * host receives them and has to free them.
 */
#include "plugins/scripted_events/scripted_events.h"

#include <cstring>
#include <span>

#include "platform/com_api.h"

namespace lum_samples {
namespace {

constexpr PluginTexts kTexts = {u"Scripted Events", u"LUMPlugin Samples",
                                u"Copyright (c) 2026 LUMPlugin Samples", u"1.0"};

// A host that polls seldom still gets arrays of a sensible size; the rest waits for the next.
constexpr std::size_t kMaxEventsPerPoll = 4096;

// Zeroed records from the task allocator; null for none.
template <typename Record>
Record* AllocateRecords(std::size_t count) {
  // Null therefore means either no records or no memory; a caller tells them apart by the count.
  if (count == 0) return nullptr;
  void* block = CoTaskMemAlloc(count * sizeof(Record));
  if (block != nullptr) std::memset(block, 0, count * sizeof(Record));
  return static_cast<Record*>(block);
}

// Returns false only when the item array could not be allocated. The record then owns nothing, so
// the caller has just the records before it to clean up.
bool FillRecord(const ScriptEvent& event, KACPlgEventRecord* record) {
  record->type = event.type;
  record->time = event.time;
  // The array overload takes the capacity from the field itself, and longer texts are cut to fit.
  CopyText(event.firstName, record->firstName);
  CopyText(event.secondName, record->secondName);
  CopyText(event.thirdName, record->thirdName);
  CopyText(event.comment, record->comment);
  record->items = AllocateRecords<KACPlgEventItemRecord>(event.items.size());
  if (record->items == nullptr && !event.items.empty()) return false;
  // Fits a LONG, since ParseEvent limits an event to 1024 items.
  record->itemCount = static_cast<LONG>(event.items.size());
  for (std::size_t i = 0; i < event.items.size(); ++i) {
    const ScriptItem& item = event.items[i];
    KACPlgEventItemRecord& target = record->items[i];
    CopyText(item.name, target.name);
    target.value = item.value;
    target.type = item.type;
    CopyText(item.text, target.text);
  }
  return true;
}

// Frees the item arrays of the first count records, then the block that holds the records, which
// must go last.
void FreeRecords(KACPlgEventRecord* records, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) CoTaskMemFree(records[i].items);
  CoTaskMemFree(records);
}

// The records of the given events, or null when memory ran out (nothing is left allocated).
KACPlgEventRecord* MakeRecords(std::span<const ScriptEvent> due) {
  KACPlgEventRecord* records = AllocateRecords<KACPlgEventRecord>(due.size());
  if (records == nullptr) return nullptr;
  for (std::size_t i = 0; i < due.size(); ++i) {
    if (!FillRecord(due[i], &records[i])) {
      // Record i has no items of its own, so i and not i + 1 is the count to free.
      FreeRecords(records, i);
      return nullptr;
    }
  }
  return records;
}

}  // namespace

// playing_ starts as an empty script, so that DueEnd and PlayedOut can use it without a null
// check.
ScriptedEvents::ScriptedEvents()
    : GeneratorObject(kTexts, "script.json"), playing_(std::make_shared<const Script>()) {}

HRESULT ScriptedEvents::GetEvents(LONG* count, KACPlgEventRecord** events, boolean* complete) {
  // All three pointers are checked before the first write; the outputs are then cleared, so an
  // early return reports no events.
  if (count == nullptr || events == nullptr || complete == nullptr) return E_POINTER;
  *count = 0;
  *events = nullptr;
  *complete = 0;
  return Guarded([&] {
    std::lock_guard lock(Mutex());
    if (CurrentPhase() == Phase::kBeforeStart) return S_OK;
    // After the stop the limit stays at the stop time, so later polls can fetch what is left up to
    // it.
    const std::int64_t upTo = CurrentPhase() == Phase::kRunning ? Clock().Now() : StopTime();
    const std::size_t end = DueEnd(upTo);
    const std::span<const ScriptEvent> due(playing_->data() + next_, end - next_);
    if (!due.empty()) {
      KACPlgEventRecord* records = MakeRecords(due);
      // next_ has not moved yet, so the next poll offers the same events again.
      if (records == nullptr) return E_OUTOFMEMORY;
      *events = records;
      *count = static_cast<LONG>(due.size());
      next_ = end;
    }
    *complete = CurrentPhase() == Phase::kStopped && PlayedOut() ? 1 : 0;
    return S_OK;
  });
}

LONG ScriptedEvents::StatusCode() const {
  return SettingsLoaded() ? kPlgStatusReady : kPlgStatusNotReady;
}

void ScriptedEvents::ApplySettings(const Json& document) {
  // ParseScript throws before the assignment, so a bad document leaves the earlier script in
  // place. A new object is made because playing_ may share the old one.
  script_ = std::make_shared<const Script>(ParseScript(document));
}

Json ScriptedEvents::DefaultSettings() const { return DefaultScript(); }

void ScriptedEvents::OnStart() {
  // A script that did not load plays nothing; a load during the recording waits for the next.
  playing_ = SettingsLoaded() ? script_ : std::make_shared<const Script>();
  next_ = 0;
}

void ScriptedEvents::OnStop() {}

std::size_t ScriptedEvents::DueEnd(std::int64_t upTo) const {
  std::size_t end = next_;
  // An event exactly at upTo is due. With 5000 events due, one poll takes 4096 and the next 904.
  while (end < playing_->size() && (*playing_)[end].time <= upTo &&
         end - next_ < kMaxEventsPerPoll) {
    ++end;
  }
  return end;
}

bool ScriptedEvents::PlayedOut() const {
  // The events are sorted, so if the next one lies after the stop, all the others do too. A stop
  // at 3,000,000 in the default script is played out once the event at 2900 ms is delivered.
  return next_ == playing_->size() || (*playing_)[next_].time > StopTime();
}

}  // namespace lum_samples
