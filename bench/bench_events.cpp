// Event generation: mapping throughput against coding schemes of different sizes, writing
// the event-data file against a bare SQLite insert loop of the same rows, and the journal's
// appends in passes against the whole-file write.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "events/event_generator_thread.h"
#include "host/general/string_util.h"
#include "host/zrsfile/zrs_file.h"
#include "host/zrsfile/zrs_journal.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ElementMap = KACPlgExternalEventGeneratorThread::ElementMap;

// The using lines make the three steps of a mapping pass callable from the benchmark, which runs
// them in turn on its own thread. It never starts the worker, so null can stand for the first and
// last constructor arguments.
class MappingThread : public KACPlgExternalEventGeneratorThread {
 public:
  MappingThread()
      : KACPlgExternalEventGeneratorThread(nullptr, KCGenGUID(), u"bench", "", nullptr) {}
  using KACPlgExternalEventGeneratorThread::DropWrittenRecords;
  using KACPlgExternalEventGeneratorThread::GetEventRecords;
  using KACPlgExternalEventGeneratorThread::InsertEvents;
};

// Names join elements and events by text, so Scheme and MakeEvents both have to build them here:
// prefix and plain decimal index, as in "Item7".
std::u16string Name(const char* prefix, std::int64_t i) {
  return kstringutil::FromUtf8(prefix + std::to_string(i));
}

// N elements per map; item element i carries the text "Item<i+1>", so that a type-2 item that
// matches element i gives its value to element i+1.
struct Scheme {
  explicit Scheme(int n) {
    for (int i = 0; i < n; ++i) {
      firstNames[i] = Name("First", i);
      thirdNames[i] = Name("Third", i);
      itemElements[i] = Name("Item", i);
      // The modulo closes the ring: with n = 10, element 9 carries "Item0", so every text names an
      // element that exists.
      itemTexts[i] = Name("Item", (i + 1) % n);
    }
  }
  ElementMap firstNames, thirdNames, itemElements, itemTexts;
};

// Events that name elements anywhere in the scheme, with two plain items, one value and one
// value by text.
std::vector<Plg::KACPluginEvent> MakeEvents(int schemeSize, std::size_t count) {
  // The fixed seed gives each run the same sequence of picks, so that timings of one scheme size
  // stay comparable.
  std::mt19937 random(42);
  // Both bounds are inclusive, hence the - 1; schemeSize must be at least 1.
  std::uniform_int_distribution<int> pick(0, schemeSize - 1);
  // The text is the one Scheme stores for element k. With a size of 10 and k = 9, the item is
  // named "Item9" with the text "Item0", just as itemTexts[9] holds it.
  const auto item = [&](std::int32_t type) {
    const int k = pick(random);
    return Plg::KACPluginEventItem{type, Name("Item", k), 1.5, Name("Item", (k + 1) % schemeSize)};
  };
  std::vector<Plg::KACPluginEvent> events(count);
  for (std::size_t i = 0; i < count; ++i) {
    events[i].time = static_cast<std::int64_t>(i) * 1000;
    events[i].firstName = Name("First", pick(random));
    events[i].thirdName = Name("Third", pick(random));
    // A braced list is evaluated from left to right, so the random picks fall to the four items in
    // a fixed order.
    events[i].items = {item(Plg::eItemTypePlain), item(Plg::eItemTypePlain),
                       item(Plg::eItemTypeValue), item(Plg::eItemTypeValueByText)};
    events[i].comment = u"benchmark";
  }
  return events;
}

// One file's worth of mapping as the worker does it: passes of 1000 events against the thread's
// maps (whose index the first pass makes), each followed by what the journal's taking the
// records does.
void BM_MapEvents(benchmark::State& state) {
  constexpr int kPasses = 10;
  const int schemeSize = static_cast<int>(state.range(0));
  const Scheme scheme(schemeSize);
  const std::vector<Plg::KACPluginEvent> events = MakeEvents(schemeSize, 1000);
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh thread per iteration has no index yet, so each iteration pays for making it once,
    // spread over its ten passes. Making the thread and handing it the maps stay outside the
    // timing.
    auto thread = std::make_unique<MappingThread>();
    thread->UpdateCssElements(scheme.firstNames, scheme.thirdNames, scheme.itemElements,
                              scheme.itemTexts);
    state.ResumeTiming();
    for (int pass = 0; pass < kPasses; ++pass) {
      thread->InsertEvents(events);
      // Uses the address of the records so that the compiler can't treat the result of the pass as
      // unused.
      benchmark::DoNotOptimize(thread->GetEventRecords().data());
      thread->DropWrittenRecords();
    }
    state.PauseTiming();
    // Destroyed while the clock is paused; otherwise the teardown would count as mapping time.
    thread.reset();
    state.ResumeTiming();
  }
  // Ten passes of 1000 events make 10,000 items per iteration, whatever the scheme size.
  state.SetItemsProcessed(state.iterations() * kPasses * static_cast<std::int64_t>(events.size()));
  state.SetLabel("events/s as items/s");
}
// The argument is the scheme size. The number of events stays the same, so a change in the rate
// shows what a larger scheme costs.
BENCHMARK(BM_MapEvents)->Arg(10)->Arg(100)->Arg(1000);

// Records as the mapping makes them: two item ids, two values, a short comment.
std::vector<ZRSEvent::Event> MakeRecords(std::int64_t count) {
  std::vector<ZRSEvent::Event> records(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    ZRSEvent::Event& record = records[static_cast<std::size_t>(i)];
    record.timeOffset = KCGenTimeDiff(i * 1000);
    record.firstElement = static_cast<std::int32_t>(i % 100);
    record.details.thirdElement = static_cast<std::int32_t>(i % 7);
    // The two elements may be equal: i = 3 gives 3 and 3. The bare tables accept that because
    // event_items is keyed by position.
    record.details.itemElements = {static_cast<std::int32_t>(i % 13), 3};
    // The elements must differ within a record, since event_values is keyed by event and element.
    record.details.itemValues = {{1, 0.5 * static_cast<double>(i)}, {2, 2.0}};
    record.state = ZRS::eEventStatePoint;
    record.comment = u"benchmark";
  }
  return records;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Two codes mean success: SQLITE_OK from open and exec, SQLITE_DONE from a step that has run an
// INSERT to its end.
void Check(int result, sqlite3* db) {
  if (result != SQLITE_OK && result != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The same tables and rows with SQLite's defaults, in one transaction, straight into place.
void WriteBare(const fs::path& file, const std::vector<ZRSEvent::Event>& records) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db);
  // BEGIN holds everything up to the COMMIT in one transaction; without it each INSERT would
  // commit on its own. CREATE TABLE fails if the table is already there, so the file must be new
  // at each call.
  Check(sqlite3_exec(db,
                     "BEGIN;"
                     "CREATE TABLE recording (start_time_us INTEGER NOT NULL, duration_us "
                     "INTEGER NOT NULL);"
                     "CREATE TABLE events (seq INTEGER PRIMARY KEY, time_offset_us INTEGER NOT "
                     "NULL, first_element INTEGER NOT NULL, third_element INTEGER NOT NULL, state "
                     "INTEGER NOT NULL, comment TEXT NOT NULL, trailing INTEGER NOT NULL);"
                     "CREATE TABLE event_items (event_seq INTEGER NOT NULL REFERENCES events(seq), "
                     "position INTEGER NOT NULL, element INTEGER NOT NULL, PRIMARY KEY "
                     "(event_seq, position));"
                     "CREATE TABLE event_values (event_seq INTEGER NOT NULL REFERENCES "
                     "events(seq), element INTEGER NOT NULL, value REAL, PRIMARY KEY (event_seq, "
                     "element));"
                     "INSERT INTO recording VALUES (0, 0);",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* event = nullptr;
  sqlite3_stmt* item = nullptr;
  sqlite3_stmt* value = nullptr;
  // Each statement is compiled once and run again for every row with new values, which keeps SQL
  // parsing out of the loop.
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &event,
                     nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO event_items VALUES (?1, ?2, ?3)", -1, &item, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO event_values VALUES (?1, ?2, ?3)", -1, &value, nullptr);
  std::int64_t seq = 0;
  for (const ZRSEvent::Event& record : records) {
    // SQLITE_STATIC tells SQLite not to copy the text, so this string has to live until the step
    // below has run.
    const std::string comment = kstringutil::ToUtf8(record.comment);
    sqlite3_bind_int64(event, 1, seq);
    sqlite3_bind_int64(event, 2, record.timeOffset.GetMicroseconds());
    sqlite3_bind_int64(event, 3, record.firstElement);
    sqlite3_bind_int64(event, 4, record.details.thirdElement);
    sqlite3_bind_int64(event, 5, record.state);
    sqlite3_bind_text(event, 6, comment.c_str(), static_cast<int>(comment.size()), SQLITE_STATIC);
    sqlite3_bind_int64(event, 7, record.trailing);
    Check(sqlite3_step(event), db);
    // A statement that has been stepped must be reset before it takes new bindings. The reset
    // keeps the old ones, so every parameter is bound anew for each row.
    sqlite3_reset(event);
    // Starts again at 0 for each event, as the key pairs the position with the event's seq.
    std::int64_t position = 0;
    for (const std::int32_t element : record.details.itemElements) {
      sqlite3_bind_int64(item, 1, seq);
      sqlite3_bind_int64(item, 2, position++);
      sqlite3_bind_int64(item, 3, element);
      Check(sqlite3_step(item), db);
      sqlite3_reset(item);
    }
    for (const auto& [element, number] : record.details.itemValues) {
      sqlite3_bind_int64(value, 1, seq);
      sqlite3_bind_int64(value, 2, element);
      sqlite3_bind_double(value, 3, number);
      Check(sqlite3_step(value), db);
      sqlite3_reset(value);
    }
    ++seq;
  }
  // Statements go before the connection: sqlite3_close refuses to close while one is still open.
  sqlite3_finalize(event);
  sqlite3_finalize(item);
  sqlite3_finalize(value);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// Both writers in each iteration, so that the ratio compares them under the same conditions.
void BM_WriteRecords(benchmark::State& state) {
  const std::vector<ZRSEvent::Event> records = MakeRecords(state.range(0));
  const lum_test::TempDir dir;
  double zrsSeconds = 0;
  double bareSeconds = 0;
  for (auto _ : state) {
    const fs::path zrsPath = dir.Path() / "events.zrs";
    const fs::path barePath = dir.Path() / "bare.db";
    // The benchmark's own time covers both writers together, so each is also timed separately for
    // the counters.
    auto start = std::chrono::steady_clock::now();
    KCZRSZrsFile file(zrsPath.u16string());
    if (!file.Write(records)) state.SkipWithError("Write failed");
    zrsSeconds += Seconds(start);
    start = std::chrono::steady_clock::now();
    WriteBare(barePath, records);
    bareSeconds += Seconds(start);
    state.PauseTiming();
    // Removed off the clock, so that both writers start without a file in the next iteration;
    // WriteBare could not create its tables in a leftover one.
    fs::remove(zrsPath);
    fs::remove(barePath);
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["zrs_s"] = zrsSeconds / iterations;
  state.counters["bare_s"] = bareSeconds / iterations;
  // Total over total, as the iteration count cancels out. Above 1, the event-data file took longer
  // than the bare loop.
  state.counters["ratio"] = zrsSeconds / bareSeconds;
}
BENCHMARK(BM_WriteRecords)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kSecond)->Iterations(3);

// 100 000 records as a recording writes them: one append per mapping pass of the given size,
// then Complete; beside it the whole-file write of the same records in the same iteration.
void BM_JournalAppend(benchmark::State& state) {
  constexpr std::int64_t kRecords = 100'000;
  const auto passSize = static_cast<std::size_t>(state.range(0));
  const std::vector<ZRSEvent::Event> records = MakeRecords(kRecords);
  std::vector<std::vector<ZRSEvent::Event>> passes;
  // Cuts the records into passes before the timing starts, so copying them isn't measured. The min
  // shortens the last pass when the size doesn't divide evenly: 300 would leave 100 records from
  // 99,900 on. A size of 0 would never advance.
  for (std::size_t first = 0; first < records.size(); first += passSize) {
    const auto end =
        records.begin() + static_cast<std::ptrdiff_t>(std::min(first + passSize, records.size()));
    passes.emplace_back(records.begin() + static_cast<std::ptrdiff_t>(first), end);
  }
  const lum_test::TempDir dir;
  double journalSeconds = 0;
  double wholeSeconds = 0;
  for (auto _ : state) {
    const fs::path journalPath = dir.Path() / "journal.zrs";
    const fs::path wholePath = dir.Path() / "whole.zrs";
    auto start = std::chrono::steady_clock::now();
    KCZRSZrsJournal journal(journalPath.u16string());
    bool written = journal.Open();
    // After the first failure the && skips the remaining appends and Complete, so one flag carries
    // the result of the whole sequence.
    for (const auto& pass : passes) written = written && journal.Append(pass);
    written = written && journal.Complete(KCGenTime(), KCGenTimeDiff());
    if (!written) state.SkipWithError("journal failed");
    journalSeconds += Seconds(start);
    start = std::chrono::steady_clock::now();
    KCZRSZrsFile file(wholePath.u16string());
    if (!file.Write(records)) state.SkipWithError("Write failed");
    wholeSeconds += Seconds(start);
    state.PauseTiming();
    fs::remove(journalPath);
    fs::remove(wholePath);
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["journal_events_per_s"] =
      static_cast<double>(kRecords) * iterations / journalSeconds;
  state.counters["whole_events_per_s"] = static_cast<double>(kRecords) * iterations / wholeSeconds;
  // A ratio of times, not of rates: above 1 the journal is slower, while in the two counters above
  // the larger figure is the faster writer.
  state.counters["ratio"] = journalSeconds / wholeSeconds;
}
// The argument is the pass size: 10 means 10,000 appends per iteration, 1000 only 100, for the
// same records.
BENCHMARK(BM_JournalAppend)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
