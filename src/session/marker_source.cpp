/*
 * Takes markers from any thread and commits each as a resolved event to a journal, which becomes
 * an event-data file at the end. The session calls MakeJournal, Open, Close and Complete in that
 * order, and Add takes markers only between Open and Close. One mutex covers the journal, the
 * times and the error, so a marker being written cannot meet Close or Complete halfway. The first
 * failure is kept, and FileCollector reads it after Complete to choose between moving the finished
 * file and recovering the journal.
 */
#include "session/marker_source.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/element_mapping.h"
#include "recording/recording_error.h"
#include "recording/text_format.h"

namespace lumplg {

namespace {

// As long as a plug-in's event may carry.
constexpr std::size_t kMaxCommentLength = 1024;
// How long the journal may go without a write before KeepCurrent makes an empty one.
constexpr auto kKeepAlive = std::chrono::seconds(1);
// A month, as long as a recording may be; it keeps the microseconds far from overflowing.
constexpr double kLatestSeconds = 31 * 24 * 3600.0;
// The host's own source is no registered class; recording.json names it by this CLSID.
constexpr char16_t kClsid[] = u"{6D61726B-6572-4C75-AD50-6C67486F7374}";

// Describes the source as an event generator, so that its record is handled like a plug-in's;
// FileCollector names the finished file after the display name.
KACPlgPluginInfo SourceInfo() {
  KCGenGUID clsid;
  KCGenGUID::Parse(kClsid, &clsid);
  KACPlgPluginInfo info(Plg::ePluginTypeEventGenerator, clsid, MarkerSource::kName);
  info.SetDisplayName(MarkerSource::kName);
  return info;
}

// The type has to agree with the field that is filled: 2.5 goes into itemValue as a value item,
// "red" into itemText as a plain one.
Plg::KACPluginEventItem ItemOf(const std::string& name, const Marker::ItemValue& value) {
  Plg::KACPluginEventItem item;
  item.itemName = Utf16(name);
  if (const double* number = std::get_if<double>(&value)) {
    item.itemType = Plg::eItemTypeValue;
    item.itemValue = *number;
  } else {
    item.itemType = Plg::eItemTypePlain;
    item.itemText = Utf16(std::get<std::string>(value));
  }
  return item;
}

Plg::KACPluginEvent EventOf(const Marker& marker, std::int64_t timeUs) {
  Plg::KACPluginEvent event;
  event.time = timeUs;
  event.firstName = Utf16(marker.name);
  event.thirdName = Utf16(marker.third);
  for (const auto& [name, value] : marker.items) event.items.push_back(ItemOf(name, value));
  event.comment = Utf16(marker.comment);
  return event;
}

// Runs before Add takes the lock or resolves a name, so a refused marker leaves no trace.
void Check(const Marker& marker) {
  if (marker.name.empty()) throw std::invalid_argument("a marker needs a name");
  // size() counts bytes, not characters: 1024 pass, 1025 are refused.
  if (marker.comment.size() > kMaxCommentLength) {
    throw std::invalid_argument("the comment is longer than " + std::to_string(kMaxCommentLength) +
                                " bytes");
  }
  for (const auto& [name, value] : marker.items) {
    if (name.empty()) throw std::invalid_argument("an item needs a name");
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // latest time accepted is 31 * 24 * 3600 = 2,678,400 seconds.
  if (marker.seconds && !(*marker.seconds >= 0 && *marker.seconds <= kLatestSeconds)) {
    throw std::invalid_argument("time must be the seconds since the start: 0 to a month");
  }
}

}  // namespace

MarkerSource::MarkerSource(CodingScheme& scheme) : m_scheme(scheme) {
  m_record.info = SourceInfo();
}

void MarkerSource::MakeJournal(const std::filesystem::path& folder) {
  m_record.journal = folder / u"~Markers.zrs";
  auto journal = std::make_unique<KCZRSZrsJournal>(m_record.journal.u16string());
  std::lock_guard hold(m_mutex);
  // The member is set only when the journal opened; elsewhere a null m_journal means there is
  // nothing to write to.
  if (journal->Open()) {
    m_journal = std::move(journal);
  } else {
    Fail(journal->GetError());
  }
  m_lastWrite = std::chrono::steady_clock::now();
}

// m_open becomes true only with a journal and a start in place, so Add and TimeOf use both without
// a further check.
void MarkerSource::Open(const KCGenTime& start) {
  std::lock_guard hold(m_mutex);
  m_start = start;
  if (m_journal == nullptr) return;
  if (!m_journal->SetStartTime(start)) Fail(m_journal->GetError());
  m_open = true;
}

void MarkerSource::Close(const KCGenTime& stop) {
  std::lock_guard hold(m_mutex);
  m_open = false;
  // Complete takes the length from this instant, so Close has to come before it.
  m_stop = stop;
}

void MarkerSource::KeepCurrent() {
  std::lock_guard hold(m_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (m_journal == nullptr || now - m_lastWrite < kKeepAlive) return;
  // Moved on before the write, so that a failing one is tried again after a second and not at
  // every call.
  m_lastWrite = now;
  if (!m_journal->Append({})) Fail(m_journal->GetError());
}

bool MarkerSource::Complete() {
  std::lock_guard hold(m_mutex);
  if (m_journal == nullptr) return m_writeError.empty();
  // A source that was never opened has no start; the stop stands in for it, which makes the length
  // zero.
  const KCGenTime start = m_start.value_or(m_stop);
  if (!m_journal->Complete(start, m_stop - start)) Fail(m_journal->GetError());
  // Lets go of the journal before FileCollector moves the file; a second call then only returns
  // the kept result.
  m_journal.reset();
  return m_writeError.empty();
}

std::optional<std::int64_t> MarkerSource::Add(const Marker& marker) {
  Check(marker);
  // Held from the check of m_open to the append. A marker without a time of its own gets the
  // moment at which it holds the lock, not the one at which it began to wait.
  std::lock_guard hold(m_mutex);
  if (!m_open) return std::nullopt;
  const std::int64_t timeUs = TimeOf(marker);
  const Plg::KACPluginEvent event = EventOf(marker, timeUs);
  std::int64_t unknown = 0;  // markers name what the sender chose: new names are expected
  const CodingScheme::Maps maps = m_scheme.Resolve({event}, &unknown);
  const eventmapping::SchemeIndex index(
      eventmapping::CodingScheme{maps.firstNames, maps.thirdNames, maps.items, maps.itemTexts});
  // Fresh for each marker; the names it gathers go into the same Append as the event that refers
  // to them.
  eventmapping::FileElementNames names;
  const eventmapping::ResolvedEvent resolved = index.Resolve(event, &names);
  ZRSEvent::Event record;
  record.timeOffset = KCGenTimeDiff(timeUs);
  record.firstElement = resolved.firstElement;
  record.details = {resolved.thirdElement, resolved.itemElements, resolved.itemValues};
  record.state = ZRS::eEventStatePoint;
  record.comment = event.comment;
  m_lastWrite = std::chrono::steady_clock::now();
  if (!m_journal->Append({record}, names.Pending())) {
    Fail(m_journal->GetError());
    // Gives the journal's current error, as m_writeError may hold an earlier one.
    throw RecordingError("the marker could not be written: " + Utf8(m_journal->GetError()));
  }
  // Counted only after the append, so Count leaves out markers that failed.
  m_count.fetch_add(1);
  return timeUs;
}

std::string MarkerSource::WriteError() const {
  std::lock_guard hold(m_mutex);
  return m_writeError;
}

// Needs the lock and an open source, since m_start is read unchecked. Given seconds are rounded to
// the nearest microsecond: 1.25 becomes 1,250,000.
std::int64_t MarkerSource::TimeOf(const Marker& marker) const {
  if (marker.seconds) return std::llround(*marker.seconds * 1e6);
  return (KCGenTime::Now() - *m_start).GetMicroseconds();
}

void MarkerSource::Fail(const std::u16string& error) {
  if (m_writeError.empty()) m_writeError = Utf8(error);
}

}  // namespace lumplg
