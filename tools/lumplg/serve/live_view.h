// What the live page of `lumplg serve` shows of a recording under way, read from its files as
// they are on disk: the data files (.pbi) as far as they are flushed and the event journals as
// far as they are committed. A thread of its own reads them, only while someone looks and only
// what is new, and keeps per channel the least and greatest value of every 10 ms of the last
// minute; a view gives them per column of the window asked for, so that what goes to the page
// depends on the columns, never on the rates. Nothing of the recorder is touched: it reads the
// files alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

class KCPhysfileSample;

namespace lumplg {

class LiveView {
 public:
  static constexpr double kBucketSeconds = 0.01;
  static constexpr double kLongestWindow = 60;  // seconds
  static constexpr int kMostColumns = 300;

  // folder: the recording's. isBeingRecorded tells whether its files are still being written:
  // only then are they read (a journal must be left alone while its writer finishes it).
  LiveView(std::filesystem::path folder, std::function<bool()> isBeingRecorded);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // [any thread] The last `seconds` (1 to kLongestWindow) in `columns` columns (10 to
  // kMostColumns) as far as they were read: per channel its name, unit, rate, last value, the
  // least and greatest value per column (0 to 1000 between the window's own least and greatest)
  // and the stretches without values; the point events and the states in the window. Asks the
  // reader to go on reading for a few seconds more.
  nlohmann::json View(double seconds, int columns);

 private:
  struct Bucket {
    std::int64_t index = -1;  // which 10 ms since the start it holds; -1: none yet
    float least = 0;
    float greatest = 0;
    bool valued = false;
    bool valueless = false;
  };
  struct Strip {
    std::filesystem::path file;
    std::string name, unit, detail, plugin;
    double rate = 0;
    double interval = 0;
    double offset = 0;       // seconds from the recording's start to the first sample
    std::int64_t next = -1;  // the next sample to read; -1 before the first look
    std::optional<double> last;
    std::vector<Bucket> buckets;  // a ring over the last kLongestWindow
  };
  struct Event {
    std::string plugin, name, third, items, comment;
    double from = 0;
    std::optional<double> to;  // states only: none while the state goes on
    bool state = false;
  };
  struct Journal {
    std::filesystem::path file;
    std::string plugin;
    std::int64_t next = 0;  // the next record to read
    double offset = 0;      // seconds from the recording's start to the journal's
    // States begun and not yet ended, by plug-in element ids, to the index in m_events.
    std::map<std::tuple<std::int32_t, std::int32_t>, std::uint64_t> open;
  };

  void Run();
  void Refresh();
  bool Discover();
  void ReadStrip(Strip& strip);
  static void AddSamples(Strip& strip, std::int64_t first,
                         const std::vector<KCPhysfileSample>& samples);
  static void AddToBucket(Strip& strip, std::int64_t index, const KCPhysfileSample* begin,
                          const KCPhysfileSample* end);
  void ReadJournal(Journal& journal);
  nlohmann::json StripView(const Strip& strip, double from, double width, int columns) const;
  nlohmann::json EventsView(double from, double to) const;
  double End() const;

  const std::filesystem::path m_folder;
  const std::function<bool()> m_isBeingRecorded;

  mutable std::mutex m_mutex;  // what the reader found, below
  std::condition_variable m_wake;
  std::chrono::steady_clock::time_point m_wantedUntil;
  bool m_ending = false;
  std::optional<std::int64_t> m_startUs;  // the recording's, once recording.json tells it
  double m_readEnd = 0;                   // seconds since the start of the last pass
  std::vector<Strip> m_strips;
  std::vector<Journal> m_journals;
  std::deque<Event> m_events;  // the oldest go first; m_dropped counts them
  std::uint64_t m_dropped = 0;
  std::vector<std::string> m_problems;

  std::thread m_thread;  // last: it runs with everything above made
};

}  // namespace lumplg
