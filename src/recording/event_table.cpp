#include "recording/event_table.h"

#include <deque>
#include <limits>
#include <map>
#include <memory>

namespace lumplg {

namespace {

using StateKey = std::pair<std::int32_t, std::int32_t>;  // the first and the third element

StateKey KeyOf(const ZRSEvent::Event& record) {
  return {record.firstElement, record.details.thirdElement};
}

// An end never comes before its start in time.
std::int64_t Elapsed(std::int64_t from, std::int64_t to) {
  std::int64_t elapsed = 0;
  return __builtin_sub_overflow(to, from, &elapsed) ? std::numeric_limits<std::int64_t>::max()
                                                    : elapsed;
}

// One event file's events by time, each state's start with its duration. A start takes the
// first end of its state after it that no earlier start took; a second walk runs ahead to find
// it and keeps the ends of other states that it passes until they are taken or passed, so that
// no other event is held.
class FileTimeline {
 public:
  FileTimeline(const RecordingContent::EventFile& file, std::size_t index)
      : m_file(file), m_index(index), m_records(file), m_ahead(file) {}

  // The next event, or none after the last; throws RecordingError when a record cannot be read.
  std::optional<TimedEvent> Next() {
    const ZRSEvent::Event* record = m_records.Next();
    if (record == nullptr) return std::nullopt;
    const std::int64_t rank = m_rank++;
    RecordingContent::NamedEvent named = RecordingContent::Named(m_file, *record);
    TimedEvent event{named.us,
                     named.seconds,
                     0,
                     0.0,
                     false,
                     record->state,
                     std::move(named.first),
                     std::move(named.third),
                     std::move(named.items),
                     std::move(named.values),
                     std::move(named.comment),
                     m_file.generator,
                     m_index};
    const StateKey key = KeyOf(*record);
    if (record->state == ZRS::eEventStateStart) {
      event.durationUs = DurationOf(key, rank, event.us);
      event.duration.reset();
      if (event.durationUs) event.duration = static_cast<double>(*event.durationUs) / 1e6;
      ++m_open[key];
    } else if (record->state == ZRS::eEventStateEnd) {
      event.closesState = Close(key, rank);
    }
    return event;
  }

 private:
  struct End {
    std::int64_t rank;  // the record's place in the walk by time
    std::int64_t us;
  };
  using Ends = std::map<StateKey, std::deque<End>>;

  std::optional<std::int64_t> DurationOf(const StateKey& key, std::int64_t rank, std::int64_t us) {
    Ends::iterator ends = m_ends.find(key);
    while (ends == m_ends.end() && RunAhead(rank)) ends = m_ends.find(key);
    if (ends == m_ends.end()) return std::nullopt;
    const std::int64_t end = ends->second.front().us;
    TakeFirst(ends);
    return Elapsed(us, end);
  }

  // One record further ahead; false when there is none. An end is kept only when it comes after
  // the start at rank: one before it is an end that no start took. The walk ahead stops at a
  // record that cannot be read, which the walk itself tells when it gets there.
  bool RunAhead(std::int64_t rank) {
    if (m_aheadDone) return false;
    const ZRSEvent::Event* record = nullptr;
    try {
      record = m_ahead.Next();
    } catch (const RecordingError&) {
    }
    if (record == nullptr) {
      m_aheadDone = true;
      return false;
    }
    const std::int64_t at = m_aheadRank++;
    if (record->state == ZRS::eEventStateEnd && at > rank) {
      m_ends[KeyOf(*record)].push_back(
          {at, SaturatedSum(m_file.offsetUs, record->timeOffset.GetMicroseconds())});
    }
    return true;
  }

  // Whether the end at rank closes a start still open; one that does not is no longer kept.
  bool Close(const StateKey& key, std::int64_t rank) {
    const auto open = m_open.find(key);
    if (open != m_open.end()) {
      if (--open->second == 0) m_open.erase(open);
      return true;
    }
    const Ends::iterator ends = m_ends.find(key);
    if (ends != m_ends.end() && ends->second.front().rank == rank) TakeFirst(ends);
    return false;
  }

  // An empty list goes, so that what is kept stays as small as the ends in it.
  void TakeFirst(Ends::iterator ends) {
    ends->second.pop_front();
    if (ends->second.empty()) m_ends.erase(ends);
  }

  const RecordingContent::EventFile& m_file;
  std::size_t m_index;
  RecordingContent::EventCursor m_records;
  RecordingContent::EventCursor m_ahead;
  std::int64_t m_rank = 0;
  std::int64_t m_aheadRank = 0;
  bool m_aheadDone = false;
  std::map<StateKey, std::int64_t> m_open;  // starts given whose end has not come, by state
  Ends m_ends;                              // ends passed ahead and not yet taken, by state
};

}  // namespace

void ForEachEventByTime(const RecordingContent& recording, ReadFailures* failures,
                        const std::function<void(const TimedEvent&)>& visit,
                        std::vector<bool>* complete) {
  const std::size_t count = recording.EventFiles().size();
  std::vector<std::unique_ptr<FileTimeline>> files(count);
  std::vector<std::optional<TimedEvent>> next(count);
  std::vector<bool> read(count, true);
  // A file that fails is done: its events so far were given.
  const auto advance = [&](std::size_t i) {
    if (!failures->Try([&] { next[i] = files[i]->Next(); })) next[i].reset(), read[i] = false;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (failures->Try(
            [&] { files[i] = std::make_unique<FileTimeline>(recording.EventFiles()[i], i); })) {
      advance(i);
    } else {
      read[i] = false;
    }
  }
  for (;;) {
    std::optional<std::size_t> earliest;
    for (std::size_t i = 0; i < count; ++i) {
      if (next[i] && (!earliest || next[i]->us < next[*earliest]->us)) earliest = i;
    }
    if (!earliest) break;
    visit(*next[*earliest]);
    advance(*earliest);
  }
  if (complete != nullptr) *complete = read;
}

std::string ItemsText(const TimedEvent& event) {
  std::string text;
  for (const std::string& item : event.items) text += (text.empty() ? "" : " | ") + item;
  return text;
}

std::string ValuesText(const TimedEvent& event) {
  std::string text;
  for (const auto& [item, value] : event.values) {
    text += (text.empty() ? "" : " | ") + item + "=" + ExactNumber(value);
  }
  return text;
}

const char* StateText(ZRS::EventState state) {
  switch (state) {
    case ZRS::eEventStatePoint:
      return "point";
    case ZRS::eEventStateStart:
      return "start";
    case ZRS::eEventStateEnd:
      return "end";
    default:
      return "none";
  }
}

}  // namespace lumplg
