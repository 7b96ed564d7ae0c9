#include "live_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "host/physfile/physfile_reader.h"
#include "host/zrsfile/zrs_reader.h"
#include "recording/recording_files.h"

namespace lumplg {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kPace = std::chrono::milliseconds(500);
// How long the files are read after a view was last asked for.
constexpr auto kWantedFor = std::chrono::seconds(5);
constexpr std::int64_t kPieceSamples = 65536;
constexpr std::size_t kMostEvents = 5000;
constexpr std::size_t kMostProblems = 20;
constexpr int kLevels = 1000;

constexpr std::size_t kRingBuckets =
    static_cast<std::size_t>(LiveView::kLongestWindow / LiveView::kBucketSeconds) + 1;

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NameOf(const std::map<std::int32_t, std::u16string>& names, std::int32_t id) {
  if (id == -1) return "";
  const auto name = names.find(id);
  return name != names.end() ? Utf8(name->second) : std::to_string(id);
}

std::string ItemName(const ZRSEvent::ElementNames& names, std::int32_t id) {
  const auto item = names.items.find(id);
  if (item == names.items.end()) return std::to_string(id);
  const std::string name = Utf8(item->second.name);
  return item->second.text ? name + " (" + Utf8(*item->second.text) + ")" : name;
}

// "Condition (outdoor), Speed=1.5": the items, then the values, as the page labels a marker.
std::string ItemsText(const ZRSEvent::Event& record, const ZRSEvent::ElementNames& names) {
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  for (const std::int32_t item : record.details.itemElements) add(ItemName(names, item));
  for (const auto& [item, value] : record.details.itemValues) {
    char number[32];
    std::snprintf(number, sizeof number, "%g", value);
    add(ItemName(names, item) + "=" + number);
  }
  return text;
}

int Level(double value, double least, double greatest) {
  if (greatest <= least) return kLevels / 2;
  return static_cast<int>(std::lround((value - least) / (greatest - least) * kLevels));
}

json OrNull(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

LiveView::LiveView(fs::path folder, std::function<bool()> isBeingRecorded)
    : m_folder(std::move(folder)),
      m_isBeingRecorded(std::move(isBeingRecorded)),
      m_thread([this] { Run(); }) {}

LiveView::~LiveView() {
  {
    std::lock_guard hold(m_mutex);
    m_ending = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

json LiveView::View(double seconds, int columns) {
  bool woken = false;
  {
    std::lock_guard hold(m_mutex);
    woken = std::chrono::steady_clock::now() >= m_wantedUntil;
    m_wantedUntil = std::chrono::steady_clock::now() + kWantedFor;
  }
  if (woken) m_wake.notify_all();
  std::lock_guard hold(m_mutex);
  const double to = End();
  const double from = to - seconds;
  json channels = json::array();
  for (const Strip& strip : m_strips) {
    channels.push_back(StripView(strip, from, seconds / columns, columns));
  }
  json view = EventsView(from, to);
  view["from_s"] = from;
  view["to_s"] = to;
  view["columns"] = columns;
  view["started"] = m_startUs.has_value();
  view["channels"] = std::move(channels);
  view["read_problems"] = m_problems;
  return view;
}

// The window ends now while the files are written, else where the last pass left it.
double LiveView::End() const {
  if (!m_startUs || !m_isBeingRecorded()) return m_readEnd;
  return std::max(m_readEnd, static_cast<double>(NowUs() - *m_startUs) / 1e6);
}

void LiveView::Run() {
  std::unique_lock hold(m_mutex);
  while (!m_ending) {
    if (std::chrono::steady_clock::now() >= m_wantedUntil) {
      m_wake.wait(hold,
                  [this] { return m_ending || std::chrono::steady_clock::now() < m_wantedUntil; });
      continue;
    }
    hold.unlock();
    if (m_isBeingRecorded()) Refresh();
    hold.lock();
    m_wake.wait_for(hold, kPace, [this] { return m_ending; });
  }
}

void LiveView::Refresh() {
  if (!Discover()) return;
  for (Strip& strip : m_strips) ReadStrip(strip);
  for (Journal& journal : m_journals) {
    // Its writer may be finishing it as soon as the stop is asked for: it is left alone then.
    if (!m_isBeingRecorded()) break;
    ReadJournal(journal);
  }
  std::lock_guard hold(m_mutex);
  m_readEnd = static_cast<double>(NowUs() - *m_startUs) / 1e6;
}

// Once recording.json tells the start: the channels and journals it names. False before.
bool LiveView::Discover() {
  if (m_startUs) return true;
  ReadFailures ignored;  // the report is written anew as the recording goes; read again later
  const RecordingReport report = ReadRecordingReport(m_folder, &ignored);
  if (!report.startUs) return false;
  std::vector<Strip> strips;
  std::vector<Journal> journals;
  for (const RecordingReport::Plugin& plugin : report.plugins) {
    for (const std::string& file : plugin.files) {
      if (fs::path(file).extension() != ".pbi") continue;
      Strip strip;
      strip.file = m_folder / file;
      strip.plugin = plugin.name;
      strip.buckets.resize(kRingBuckets);
      strips.push_back(std::move(strip));
    }
    if (!plugin.journal.empty()) {
      Journal journal;
      journal.file = m_folder / plugin.journal;
      journal.plugin = plugin.name;
      journals.push_back(std::move(journal));
    }
  }
  std::lock_guard hold(m_mutex);
  m_startUs = report.startUs;
  m_strips = std::move(strips);
  m_journals = std::move(journals);
  return true;
}

void LiveView::ReadStrip(Strip& strip) {
  KCPhyPhysfileReader data;
  const auto fail = [&](const std::u16string& why) {
    std::lock_guard hold(m_mutex);
    const std::string problem = strip.file.filename().string() + ": " + Utf8(why);
    if (m_problems.size() < kMostProblems &&
        std::find(m_problems.begin(), m_problems.end(), problem) == m_problems.end()) {
      m_problems.push_back(problem);
    }
  };
  if (!data.Open(strip.file)) return fail(data.GetError());
  double interval = 0;
  if (!data.GetSampleInterval(&interval)) return fail(u"no usable sample rate");
  const std::int64_t count = data.GetNrOfSamples();
  if (strip.next < 0) {
    std::lock_guard hold(m_mutex);
    strip.name = Utf8(data.GetField(KCPhyPhysfile::eFieldFirstText));
    strip.unit = Utf8(data.GetField(KCPhyPhysfile::eFieldSecondText));
    strip.detail = Utf8(data.GetField(KCPhyPhysfile::eFieldThirdText));
    strip.rate = data.GetSampleRate();
    strip.interval = interval;
    strip.offset =
        static_cast<double>(data.GetStartDateTime().GetMicroseconds() - *m_startUs) / 1e6;
    // A look that comes late reads the last window only.
    const auto window = static_cast<std::int64_t>(std::ceil(kLongestWindow / interval));
    strip.next = std::max<std::int64_t>(0, count - window);
  }
  std::vector<KCPhysfileSample> piece;
  while (strip.next < count) {
    piece.clear();
    if (data.ReadSamples(strip.next, std::min(kPieceSamples, count - strip.next), &piece) <= 0) {
      return fail(data.GetError());
    }
    std::lock_guard hold(m_mutex);
    AddSamples(strip, strip.next, piece);
    strip.next += static_cast<std::int64_t>(piece.size());
  }
}

void LiveView::AddSamples(Strip& strip, std::int64_t first,
                          const std::vector<KCPhysfileSample>& samples) {
  const auto bucketOf = [&strip, first](std::size_t i) {
    const double time =
        strip.offset + static_cast<double>(first + static_cast<std::int64_t>(i)) * strip.interval;
    return time < 0 ? std::int64_t{-1} : static_cast<std::int64_t>(time / kBucketSeconds);
  };
  const std::size_t count = samples.size();
  // A bucket at a time: its samples are found from the rate, then looked at in one loop.
  for (std::size_t i = 0; i < count;) {
    const std::int64_t index = bucketOf(i);
    const auto guess = static_cast<std::size_t>(kBucketSeconds / strip.interval);
    std::size_t end = std::min(count, i + 1 + guess);
    while (end < count && bucketOf(end) == index) ++end;
    while (end > i + 1 && bucketOf(end - 1) != index) --end;
    if (index >= 0) AddToBucket(strip, index, samples.data() + i, samples.data() + end);
    i = end;
  }
}

void LiveView::AddToBucket(Strip& strip, std::int64_t index, const KCPhysfileSample* begin,
                           const KCPhysfileSample* end) {
  // In locals, so that the loop touches no memory but the samples.
  double least = std::numeric_limits<double>::infinity();
  double greatest = -least;
  bool valueless = false;
  const KCPhysfileSample* last = nullptr;
  for (const KCPhysfileSample* sample = begin; sample != end; ++sample) {
    if (!sample->HasValue()) {
      valueless = true;
      continue;
    }
    const double value = sample->GetValue();
    if (!std::isfinite(value)) continue;
    least = std::min(least, value);
    greatest = std::max(greatest, value);
    last = sample;
  }
  Bucket& bucket = strip.buckets[static_cast<std::size_t>(index) % kRingBuckets];
  if (bucket.index != index) bucket = Bucket{.index = index};
  bucket.valueless = bucket.valueless || valueless;
  if (last == nullptr) return;
  const auto low = static_cast<float>(least);
  const auto high = static_cast<float>(greatest);
  bucket.least = bucket.valued ? std::min(bucket.least, low) : low;
  bucket.greatest = bucket.valued ? std::max(bucket.greatest, high) : high;
  bucket.valued = true;
  strip.last = last->GetValue();
}

void LiveView::ReadJournal(Journal& journal) {
  KCZRSZrsReader reader(journal.file.u16string());
  if (!reader.OpenJournal()) return;  // not made yet, or finished already: nothing new
  const std::int64_t startUs = reader.GetStartTime().GetMicroseconds();
  if (startUs == 0) return;  // before the start, its times are not yet on the axis
  journal.offset = static_cast<double>(startUs - *m_startUs) / 1e6;
  const ZRSEvent::ElementNames& names = reader.GetElementNames();
  std::vector<ZRSEvent::Event> records;
  reader.ReadEventsFrom(journal.next, [&records](const ZRSEvent::Event& record) {
    records.push_back(record);
    return records.size() < kMostEvents;
  });
  std::lock_guard hold(m_mutex);
  for (const ZRSEvent::Event& record : records) {
    const double time =
        journal.offset + static_cast<double>(record.timeOffset.GetMicroseconds()) / 1e6;
    const auto key = std::tuple(record.firstElement, record.details.thirdElement);
    const auto open = journal.open.find(key);
    if (record.state == ZRS::eEventStateEnd && open != journal.open.end() &&
        open->second >= m_dropped) {
      m_events[open->second - m_dropped].to = time;
      journal.open.erase(open);
      continue;
    }
    m_events.push_back({journal.plugin, NameOf(names.firstNames, record.firstElement),
                        NameOf(names.thirdNames, record.details.thirdElement),
                        ItemsText(record, names), Utf8(record.comment), time, std::nullopt,
                        record.state == ZRS::eEventStateStart});
    if (record.state == ZRS::eEventStateStart) journal.open[key] = m_dropped + m_events.size() - 1;
    if (m_events.size() > kMostEvents) {
      m_events.pop_front();
      ++m_dropped;
    }
  }
  journal.next += static_cast<std::int64_t>(records.size());
}

json LiveView::StripView(const Strip& strip, double from, double width, int columns) const {
  std::vector<std::optional<std::pair<float, float>>> spans(static_cast<std::size_t>(columns));
  std::vector<bool> valueless(static_cast<std::size_t>(columns), false);
  double least = std::numeric_limits<double>::infinity();
  double greatest = -least;
  for (int column = 0; column < columns; ++column) {
    const double begin = from + column * width;
    const auto first = static_cast<std::int64_t>(std::floor(begin / kBucketSeconds));
    const auto end = std::max(
        first + 1, static_cast<std::int64_t>(std::floor((begin + width) / kBucketSeconds)));
    auto& span = spans[static_cast<std::size_t>(column)];
    for (std::int64_t index = std::max<std::int64_t>(first, 0); index < end; ++index) {
      const Bucket& bucket = strip.buckets[static_cast<std::size_t>(index) % kRingBuckets];
      if (bucket.index != index) continue;
      if (bucket.valueless) valueless[static_cast<std::size_t>(column)] = true;
      if (!bucket.valued) continue;
      span = span ? std::pair(std::min(span->first, bucket.least),
                              std::max(span->second, bucket.greatest))
                  : std::pair(bucket.least, bucket.greatest);
    }
    if (span) {
      least = std::min<double>(least, span->first);
      greatest = std::max<double>(greatest, span->second);
    }
  }
  json lows = json::array();
  json highs = json::array();
  json gaps = json::array();
  for (int column = 0; column < columns; ++column) {
    const auto& span = spans[static_cast<std::size_t>(column)];
    lows.push_back(span ? json(Level(span->first, least, greatest)) : json(nullptr));
    highs.push_back(span ? json(Level(span->second, least, greatest)) : json(nullptr));
    const bool gap = valueless[static_cast<std::size_t>(column)];
    if (gap && (column == 0 || !valueless[static_cast<std::size_t>(column) - 1])) {
      gaps.push_back({from + column * width, from + (column + 1) * width});
    } else if (gap) {
      gaps.back()[1] = from + (column + 1) * width;
    }
  }
  const bool any = std::isfinite(least);
  return {{"name", strip.name},
          {"unit", strip.unit},
          {"detail", strip.detail},
          {"plugin", strip.plugin},
          {"rate", strip.rate},
          {"last", OrNull(strip.last)},
          {"least", any ? json(least) : json(nullptr)},
          {"greatest", any ? json(greatest) : json(nullptr)},
          {"low", std::move(lows)},
          {"high", std::move(highs)},
          {"gaps", std::move(gaps)}};
}

json LiveView::EventsView(double from, double to) const {
  json points = json::array();
  json states = json::array();
  for (const Event& event : m_events) {
    const bool inWindow = event.state ? event.from < to && (!event.to || *event.to >= from)
                                      : event.from >= from && event.from <= to;
    if (!inWindow) continue;
    json entry = {{"plugin", event.plugin}, {"name", event.name},       {"third", event.third},
                  {"items", event.items},   {"comment", event.comment}, {"time_s", event.from}};
    if (event.state) {
      entry["to_s"] = OrNull(event.to);
      states.push_back(std::move(entry));
    } else {
      points.push_back(std::move(entry));
    }
  }
  return {{"points", std::move(points)}, {"states", std::move(states)}};
}

}  // namespace lumplg
