// Prints the compact table of bench/run from the JSON that the benchmark programs wrote: each
// figure beside the reference that was measured in the same run, and the goal that the ratio
// is held to where there is one. Of repeated runs the median counts.
// Usage: bench_report_table RESULT.json...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// A result file as JSON. The benchmark library writes NaN and Infinity where JSON has no such
// number (the spread of a counter that is 0 in every repetition), which would leave out the whole
// file: they are read as null.
Json ParseResults(std::istream& in) {
  // A file that could not be opened yields empty text here, which the parser then rejects, so
  // LoadRuns needs no check of its own after opening.
  std::ostringstream text;
  text << in.rdbuf();
  // The colon in the pattern limits the replacement to values that follow a key: "x_cv": -NaN
  // becomes "x_cv": null. The group keeps the colon and its spaces, and the final \b keeps longer
  // words that merely begin with NaN from matching. Static, so that the expression is compiled
  // once for all files.
  static const std::regex kNonNumber(R"((:\s*)-?(NaN|Infinity)\b)");
  // With false as the last argument, malformed text gives a discarded value instead of an
  // exception; LoadRuns tests for it.
  return Json::parse(std::regex_replace(text.str(), kNonNumber, "$1null"), nullptr, false);
}

// Every benchmark run by its name, from all files.
std::map<std::string, Json> LoadRuns(int argc, char** argv) {
  std::map<std::string, Json> runs;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    const Json results = ParseResults(in);
    // The order matters little to the result: contains() is false for anything that is not an
    // object, so a file holding a bare array or number is reported in the same way.
    if (results.is_discarded() || !results.contains("benchmarks")) {
      std::cerr << "bench_report_table: no results in " << argv[i] << "\n";
      // One unusable file does not end the report; the runs of the others still count.
      continue;
    }
    // A name that comes again replaces the earlier entry, so files given later on the command line
    // win. Repetitions of one benchmark share a name too, and only the last of them stays; their
    // median survives because the library stores it under its own name with "_median" appended,
    // which Find looks for first.
    for (const Json& run : results["benchmarks"]) runs[run.value("name", "")] = run;
  }
  return runs;
}

// The format must take exactly one double. It may carry the unit as well, with %% for a percent
// sign: 12.34 with "%.1f %%" gives "12.3 %". Text beyond 63 characters is cut off, not written
// past the buffer.
std::string Number(double value, const char* format = "%.3g") {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// 12.3M, 456k: rates over many orders of magnitude.
std::string Rate(double perSecond) {
  // The largest unit is tried first, so each later test may assume a smaller value: 11.52e6 fails
  // the first, passes the second and becomes "11.5M". Callers also use this for plain counts of
  // samples.
  if (perSecond >= 1e9) return Number(perSecond / 1e9, "%.2fG");
  if (perSecond >= 1e6) return Number(perSecond / 1e6, "%.1fM");
  if (perSecond >= 1e3) return Number(perSecond / 1e3, "%.1fk");
  return Number(perSecond, "%.0f");
}

// Holds finished text only. Rows are collected before anything is printed because the width of a
// column depends on its longest cell, which may come last.
class Table {
 public:
  // The arguments follow the column order of the heading in Print. The goal is only shown: nothing
  // compares it with the ratio, so a missed goal has to be seen by the reader.
  void Add(std::string figure, std::string value, std::string reference, std::string ratio,
           std::string goal = "") {
    // Every row gets exactly five cells, empty ones included. Print indexes the widths by cell
    // number, so a new column must be added here and in the heading together.
    m_rows.push_back({std::move(figure), std::move(value), std::move(reference), std::move(ratio),
                      std::move(goal)});
  }
  // An absent figure keeps its row, so that a benchmark that was not run is noticed and does not
  // silently drop out of the table.
  void Missing(const std::string& figure) { Add(figure, "(no result)", "", ""); }

  void Print() const {
    const std::vector<std::string> head = {"figure", "value", "reference (same run)", "ratio",
                                           "goal"};
    // The widths start from the headings, so a column is never narrower than its title. They count
    // bytes, which equals characters as long as the cells are ASCII.
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) width[c] = head[c].size();
    for (const auto& row : m_rows) {
      for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    PrintRow(head, width);
    // The row of dashes goes through PrintRow like the others and directly follows the heading,
    // which makes the output a valid Markdown table.
    std::vector<std::string> rule;
    for (const std::size_t w : width) rule.push_back(std::string(w, '-'));
    PrintRow(rule, width);
    for (const auto& row : m_rows) PrintRow(row, width);
  }

 private:
  // Each width must be at least the size of its cell: the difference is unsigned and would wrap
  // around to a huge padding otherwise. Print ensures this by taking the maximum over all rows
  // first. "ratio" in a column of 12 gets 7 spaces.
  static void PrintRow(const std::vector<std::string>& row, const std::vector<std::size_t>& width) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += "| " + row[c] + std::string(width[c] - row[c].size(), ' ') + " ";
    }
    std::cout << line << "|\n";
  }

  // One entry per line of the table, in the order of the Add calls, which is also the order of
  // printing.
  std::vector<std::vector<std::string>> m_rows;
};

// A run that failed or is absent counts as missing; of repetitions, the median stands.
const Json* Find(const std::map<std::string, Json>& runs, const std::string& name) {
  // A benchmark that ran without repetitions has no median entry, so its plain name is tried next.
  // A median entry that is marked as failed is not replaced by the plain run.
  auto it = runs.find(name + "_median");
  if (it == runs.end()) it = runs.find(name);
  // The field is written only for runs that reported an error, hence the default of false.
  if (it == runs.end() || it->second.value("error_occurred", false)) return nullptr;
  // The pointer refers into the map and stays valid as long as the map lives unchanged; main holds
  // it const until the table is printed.
  return &it->second;
}

// A counter that the run does not have reads as 0, so renaming one in a benchmark shows up here as
// a 0 or an odd ratio, not as a missing row.
double Get(const Json& run, const char* key) { return run.value(key, 0.0); }

void AddEvents(const std::map<std::string, Json>& runs, Table* table) {
  // Mapping has no SQLite step of its own: its reference is the bare insert rate, to show how
  // far it stays from being the slower half of a recording.
  double bareRate = 0;
  // The names must match those in the results to the letter, with the suffixes such as
  // "/iterations:3" that the library appends for a benchmark's settings. Changing such a setting
  // in a benchmark means changing the name here.
  if (const Json* run = Find(runs, "BM_WriteRecords/100000/iterations:3")) {
    // The counter is the time in seconds for all 100000 records: 0.05 s gives 2e6 per second.
    bareRate = 100000.0 / Get(*run, "bare_s");
  }
  for (const char* size : {"10", "100", "1000"}) {
    const std::string figure = std::string("event mapping, ") + size + " elements/map (events/s)";
    const Json* run = Find(runs, std::string("BM_MapEvents/") + size);
    if (run == nullptr) {
      table->Missing(figure);
      continue;
    }
    const double rate = Get(*run, "items_per_second");
    // A bareRate of 0 means that the insert run is missing. The row then still shows its own rate,
    // with reference and ratio left empty, and the division is skipped. The ratio is one of rates,
    // so more is better here: 6M against 2M gives "3.0x".
    table->Add(figure, Rate(rate), bareRate > 0 ? "SQLite insert " + Rate(bareRate) : "",
               bareRate > 0 ? Number(rate / bareRate, "%.1fx") : "");
  }
  const Json* smallest = Find(runs, "BM_MapEvents/10");
  const Json* largest = Find(runs, "BM_MapEvents/1000");
  if (smallest != nullptr && largest != nullptr) {
    const double small = Get(*smallest, "items_per_second");
    const double large = Get(*largest, "items_per_second");
    // The rates are divided the other way round, small over large, to give a ratio of times per
    // event: 10M at 10 elements and 8M at 1000 make "1.25x time". A cost that does not grow with
    // the map would stay near 1.
    table->Add("event mapping, 1000 against 10 elements/map (events/s)", Rate(large),
               "10 elements/map " + Rate(small), Number(small / large, "%.2fx time"), "<= 2x time");
  } else {
    table->Missing("event mapping, 1000 against 10 elements/map (events/s)");
  }
  for (const char* count : {"100000", "1000000"}) {
    const std::string figure = std::string("event-file writing, ") + count + " records (events/s)";
    const Json* run = Find(runs, std::string("BM_WriteRecords/") + count + "/iterations:3");
    if (run == nullptr) {
      table->Missing(figure);
      continue;
    }
    // The same text serves as part of the benchmark's name and as the number of records, so the
    // two cannot drift apart.
    const double n = std::stod(count);
    // Rates are derived from the seconds: 100000 records in 0.2 s give "500.0k (0.2 s)". The ratio
    // is the benchmark's own counter; with repetitions it is the median of the ratios, which need
    // not equal the ratio of the two medians shown beside it.
    table->Add(figure, Rate(n / Get(*run, "zrs_s")) + " (" + Number(Get(*run, "zrs_s")) + " s)",
               "bare SQLite insert " + Rate(n / Get(*run, "bare_s")) + " (" +
                   Number(Get(*run, "bare_s")) + " s)",
               Number(Get(*run, "ratio"), "%.2fx time"));
  }
}

void AddSamples(const std::map<std::string, Json>& runs, Table* table) {
  for (const char* gaps : {"0", "1"}) {
    for (const char* channels : {"1", "16", "256", "384"}) {
      const std::string figure = std::string("AddData, ") + channels + " ch" +
                                 (gaps[0] == '1' ? ", gaps" : "") + " (samples/s)";
      // The name lists the arguments in the order channels, gaps, and then the minimum time; a
      // lookup with another order finds nothing.
      const Json* run = Find(runs, std::string("BM_AddData/channels:") + channels +
                                       "/gaps:" + gaps + "/min_time:1.000");
      if (run == nullptr) {
        table->Missing(figure);
        continue;
      }
      // Only the gapless runs with the fewest and the most channels are held to a goal; the other
      // rows are for information. The std::string makes the comparison one of text, where two char
      // pointers would compare addresses.
      const bool goal =
          gaps[0] == '0' && (channels == std::string("1") || channels == std::string("384"));
      // The reference is stored as nanoseconds per sample and turned into a rate: 2 ns give 500.0M
      // samples per second.
      table->Add(figure, Rate(Get(*run, "items_per_second")),
                 "memcpy of the records " + Rate(1e9 / Get(*run, "memcpy_ns_per_sample")),
                 Number(Get(*run, "x_memcpy"), "%.1fx time"), goal ? "<= 2x time" : "");
    }
  }
}

void AddPhysfile(const std::map<std::string, Json>& runs, Table* table) {
  for (const char* files : {"1", "384"}) {
    const std::string figure = std::string("physfile writing, ") + files + " file(s) (MB/s)";
    const Json* run = Find(runs, std::string("BM_WritePhysfile/") + files + "/min_time:2.000");
    if (run == nullptr) {
      table->Missing(figure);
      continue;
    }
    // Value and reference are throughputs, where more is better, but the ratio is one of times,
    // where less is better.
    table->Add(figure, Number(Get(*run, "physfile_MB_per_s"), "%.0f"),
               "plain write(2) " + Number(Get(*run, "plain_MB_per_s"), "%.0f"),
               Number(Get(*run, "x_plain_write"), "%.2fx time"), "<= 1.25x time");
  }
}

void AddWorker(const std::map<std::string, Json>& runs, Table* table) {
  for (const char* channels : {"1", "384"}) {
    const std::string figure = std::string("idle worker tick, ") + channels + " ch (CPU us)";
    const Json* run = Find(
        runs, std::string("BM_IdleWorkerTick/channels:") + channels + "/iterations:1/real_time");
    if (run == nullptr) {
      table->Missing(figure);
      continue;
    }
    // Parts per million divided by 10^4 are percent: 50 ppm print as "0.0050 %".
    table->Add(figure,
               Number(Get(*run, "tick_cpu_us"), "%.1f") + " (" +
                   Number(Get(*run, "share_of_core_ppm") / 1e4, "%.4f") + " % at 300 ms)",
               "bare timed wake-up " + Number(Get(*run, "bare_wakeup_cpu_us"), "%.1f"),
               Number(Get(*run, "x_bare_wakeup"), "%.2fx"), "<= 1.2x");
  }
}

void AddRecording(const std::map<std::string, Json>& runs, Table* table) {
  const std::string share = "recording 384 ch x 30 kHz, host part (% of a core)";
  const std::string behind = "recording 384 ch x 30 kHz, last sample stored after the stop (ms)";
  const Json* run = Find(runs, "BM_Recording384x30kHz/20/iterations:1/real_time");
  // Both figures come from this single run, so without it both rows are marked missing.
  if (run == nullptr) {
    table->Missing(share);
    table->Missing(behind);
    return;
  }
  // The share that is compared with the floor program is the host's own; the one in brackets is
  // shown beside it without a ratio of its own.
  table->Add(share,
             Number(Get(*run, "host_cpu_share_pct"), "%.1f %%") + " (with the plug-in " +
                 Number(Get(*run, "worker_cpu_share_pct"), "%.1f %%") + ")",
             "floor program " + Number(Get(*run, "floor_cpu_share_pct"), "%.1f %%"),
             Number(Get(*run, "x_floor"), "%.2fx"), "<= 1.5x");
  // The delay is expressed in ticks: 450 ms at a tick of 300 ms give "1.50 ticks", to be read
  // against a goal that is given in words.
  table->Add(behind, Number(Get(*run, "behind_at_stop_ms"), "%.0f"),
             "tick " + Number(Get(*run, "tick_ms"), "%.0f"),
             Number(Get(*run, "behind_at_stop_ms") / Get(*run, "tick_ms"), "%.2f ticks"),
             "one tick and its fetch");
}

void AddMemory(const std::map<std::string, Json>& runs, Table* table) {
  // Fetched once, ahead of the loop, as the base of every row. Its own row therefore reads 1.00x.
  const Json* shortest = Find(runs, "BM_PeakMemory/1/iterations:1");
  for (const char* length : {"1", "10", "100"}) {
    const std::string figure = std::string("peak memory, ") + length + "x length (MiB)";
    const Json* run = Find(runs, std::string("BM_PeakMemory/") + length + "/iterations:1");
    if (run == nullptr) {
      table->Missing(figure);
      continue;
    }
    const double peak = Get(*run, "peak_rss_MiB");
    // Without the shortest run the longer ones still show their peak, only with no reference or
    // ratio. "flat" means a ratio near 1 at every length: 55 MiB against 50 give "1.10x".
    table->Add(
        figure, Number(peak, "%.1f") + " (" + Rate(Get(*run, "samples")) + " samples)",
        shortest != nullptr ? "1x length " + Number(Get(*shortest, "peak_rss_MiB"), "%.1f") : "",
        shortest != nullptr ? Number(peak / Get(*shortest, "peak_rss_MiB"), "%.2fx") : "", "flat");
  }
}

// A plug-in in a surrogate beside the same plug-in in-process, each fetch one 300 ms tick of
// a 384-channel probe at 30 kHz.
void AddSurrogate(const std::map<std::string, Json>& runs, Table* table) {
  const std::string call = "empty call through a surrogate, round trip (us)";
  const Json* local = Find(runs, "BM_EmptyCall/in_process/real_time");
  const Json* remote = Find(runs, "BM_EmptyCall/surrogate/real_time");
  // A surrogate's figure means little without its in-process partner, so one absent run makes the
  // whole row missing.
  if (local == nullptr || remote == nullptr) {
    table->Missing(call);
  } else {
    // The library writes real_time in the unit that the benchmark chose, and the unit field is not
    // read here. This row takes both as nanoseconds: 25000 becomes "25.0" in a row of
    // microseconds, while the local call stays in ns.
    table->Add(call, Number(Get(*remote, "real_time") / 1e3, "%.1f"),
               "in-process " + Number(Get(*local, "real_time"), "%.1f ns"), "", "");
  }
  const std::string fetch = "384 ch x 30 kHz fetches through a surrogate (samples/s)";
  // The two pointers are reused for the second pair of runs; nothing of the first pair is needed
  // any more.
  local = Find(runs, "BM_ProbeFetch/in_process/real_time");
  remote = Find(runs, "BM_ProbeFetch/surrogate/real_time");
  if (local == nullptr || remote == nullptr) {
    table->Missing(fetch);
    return;
  }
  const double rate = Get(*remote, "items_per_second");
  // 11.52e6 is 384 channels times 30000 samples per second, so 46.08M samples per second print as
  // "4.0x real time". The CPU times are printed as milliseconds without conversion, so that
  // benchmark must report in that unit.
  table->Add(fetch,
             Rate(rate) + " (host CPU " + Number(Get(*remote, "cpu_time"), "%.0f") + " ms/tick)",
             "in-process " + Rate(Get(*local, "items_per_second")) + " (" +
                 Number(Get(*local, "cpu_time"), "%.0f") + " ms/tick)",
             Number(rate / 11.52e6, "%.1fx real time"), ">= 1x real time");
}

// lumplg record as a whole process, less the probe's generation, beside the floor program in
// the same run; isolated, host and surrogate together.
void AddWholeProcess(const std::map<std::string, Json>& runs, Table* table) {
  for (const char* channels : {"64", "384", "1024"}) {
    for (const char* hz : {"1000", "30000"}) {
      // The first digit alone tells the two rates apart; a further rate in the list would need a
      // better test, or it would be labelled 30 kHz.
      const std::string shape =
          std::string(channels) + " ch x " + (hz[0] == '1' ? "1" : "30") + " kHz";
      const std::string local = "whole process, " + shape + ", in-process (% of a core)";
      const std::string isolated = "whole process, " + shape + ", isolated (% of a core)";
      const Json* run = Find(runs, std::string("BM_WholeProcess/channels:") + channels +
                                       "/hz:" + hz + "/iterations:1/real_time");
      if (run == nullptr) {
        table->Missing(local);
        table->Missing(isolated);
        continue;
      }
      // Built once, since the floor program's run is the reference for the in-process and the
      // isolated row alike.
      const std::string floor = "floor program " + Number(Get(*run, "floor_pct"), "%.2f %%") +
                                " (" + Number(Get(*run, "peak_MiB_floor"), "%.0f") + " MiB)";
      table->Add(local,
                 Number(Get(*run, "in_process_pct"), "%.2f %%") + " (" +
                     Number(Get(*run, "peak_MiB_in_process"), "%.0f") + " MiB)",
                 floor, Number(Get(*run, "x_floor_in_process"), "%.2fx"), "<= 1.5x");
      // Besides the ratio to the floor, this row shows the cost of isolation itself: 12 % isolated
      // against 8 % in-process give "1.50x in-process". "data lost" appears when the completeness
      // counter is 0, and also when the run does not have it.
      table->Add(isolated,
                 Number(Get(*run, "isolated_pct"), "%.2f %%") + " (" +
                     Number(Get(*run, "peak_MiB_isolated"), "%.0f") + " MiB, " +
                     Number(Get(*run, "isolated_pct") / Get(*run, "in_process_pct"), "%.2fx") +
                     " in-process" + (Get(*run, "isolated_complete") > 0 ? ")" : ", data lost)"),
                 floor, Number(Get(*run, "x_floor_isolated"), "%.2fx"), "<= 1.5x");
    }
  }
}

// lumplg record of 8 event plug-ins, each at its rate on its own clock, as a whole process
// (host + surrogates): isolated beside in-process in the same run.
void AddWholeProcessEvents(const std::map<std::string, Json>& runs, Table* table) {
  for (const char* rate : {"10000", "30000"}) {
    const std::string shape = std::string("8 x ") + (rate[0] == '1' ? "10" : "30") + " k events/s";
    const std::string local = "whole process, " + shape + ", in-process (CPU us/event)";
    const std::string isolated = "whole process, " + shape + ", isolated (CPU us/event)";
    const Json* run = Find(runs, std::string("BM_WholeProcessEvents/events_per_s:") + rate +
                                     "/iterations:1/real_time");
    if (run == nullptr) {
      table->Missing(local);
      table->Missing(isolated);
      continue;
    }
    // Builds the counter names from the side's prefix, so "isolated" reads isolated_stored,
    // isolated_lag_s and isolated_exit. The stored share is of the events that were due: 792000 of
    // 800000 print as "99.0 % stored".
    const auto outcome = [&](const char* side) {
      const std::string prefix(side);
      return Number(Get(*run, (prefix + "_stored").c_str()) / Get(*run, "due_events") * 100,
                    "%.1f %% stored") +
             ", lag " + Number(Get(*run, (prefix + "_lag_s").c_str()), "%.2f s") + ", exit " +
             Number(Get(*run, (prefix + "_exit").c_str()), "%.0f");
    };
    // This row has no reference, so those cells stay empty; it serves as the reference of the
    // isolated row below.
    table->Add(local,
               Number(Get(*run, "in_process_us_per_event"), "%.2f") + " (" +
                   Number(Get(*run, "in_process_cores"), "%.2f cores") + ", " +
                   Number(Get(*run, "in_process_peak_MiB"), "%.0f MiB") + ", " +
                   outcome("in_process") + ")",
               "", "", "lag < 1 s");
    table->Add(isolated,
               Number(Get(*run, "isolated_us_per_event"), "%.2f") + " (" +
                   Number(Get(*run, "isolated_cores"), "%.2f cores") + ", host " +
                   Number(Get(*run, "isolated_host_peak_MiB"), "%.0f") + " + surrogates " +
                   Number(Get(*run, "isolated_surrogates_peak_MiB"), "%.0f MiB") + ", " +
                   outcome("isolated") + ")",
               "in-process " + Number(Get(*run, "in_process_us_per_event"), "%.2f us") + ", " +
                   Number(Get(*run, "in_process_peak_MiB"), "%.0f MiB"),
               Number(Get(*run, "x_in_process_time"), "%.2fx time") + ", " +
                   Number(Get(*run, "x_in_process_memory"), "%.2fx memory"),
               "<= 2x time, 2x memory, lag < 1 s");
  }
}

// The Python reader's load() beside numpy.fromfile of the same files (bench/reader_cost.py),
// with and without reading every value.
void AddReader(const std::map<std::string, Json>& runs, Table* table) {
  // The text is the suffix of the run's name; the empty one stands for loading alone, and its
  // first character is then the terminating 0.
  for (const char* reading : {"", "+values"}) {
    const std::string figure = std::string("Python reader load()") +
                               (reading[0] != 0 ? " + every value" : "") + " (s, peak MB)";
    const Json* run = Find(runs, std::string("reader_cost/load()") + reading);
    if (run == nullptr) {
      table->Missing(figure);
      continue;
    }
    // Both ratios are computed here from the figures shown: 1.2 s against 1.0 s give "1.20x time".
    // The memory ratio has a tighter goal than the time.
    table->Add(figure,
               Number(Get(*run, "seconds"), "%.2f") + " s, " +
                   Number(Get(*run, "peak_MB"), "%.0f") + " MB (" + Rate(Get(*run, "samples")) +
                   " samples)",
               "numpy.fromfile " + Number(Get(*run, "fromfile_seconds"), "%.2f") + " s, " +
                   Number(Get(*run, "fromfile_peak_MB"), "%.0f") + " MB",
               Number(Get(*run, "seconds") / Get(*run, "fromfile_seconds"), "%.2fx time") + ", " +
                   Number(Get(*run, "peak_MB") / Get(*run, "fromfile_peak_MB"), "%.2fx memory"),
               "<= 1.5x time, 1.2x memory");
  }
}

// lumplg export of the probe's recording beside cat of its data files and dd of the output's
// size with fsync, min/median/max of three runs each.
void AddExports(const std::map<std::string, Json>& runs, Table* table) {
  // The three values are counters inside one run, such as export_median_s; they have nothing to do
  // with the "_median" entries that Find prefers.
  const auto spread = [](const Json& run, const std::string& name) {
    return Number(Get(run, (name + "_min_s").c_str()), "%.2f") + "/" +
           Number(Get(run, (name + "_median_s").c_str()), "%.2f") + "/" +
           Number(Get(run, (name + "_max_s").c_str()), "%.2f");
  };
  for (const char* format : {"edf", "bdf"}) {
    const std::string figure = std::string(format == std::string("edf") ? "EDF" : "BDF") +
                               " export, 115 M samples (s, min/median/max)";
    const Json* run = Find(runs, std::string("BM_Export/") + format + "/iterations:1/real_time");
    if (run == nullptr) {
      table->Missing(figure);
      continue;
    }
    table->Add(figure,
               spread(*run, "export") + " (" + Number(Get(*run, "peak_MiB"), "%.0f") + " MiB)",
               "cat + dd with fsync " + spread(*run, "floor"),
               Number(Get(*run, "x_floor"), "%.2fx time"), "<= 2x time");
  }
}

// A plug-in on another machine (bench/remote_cost.py, as root): the probe recorded through
// lumplg agent over the loopback of a namespace of its own, beside it in-process.
void AddRemote(const std::map<std::string, Json>& runs, Table* table) {
  const std::string figure = "384 ch x 30 kHz remote (% of a core: host, agent, surrogate)";
  const Json* remote = Find(runs, "remote_cost/remote");
  const Json* local = Find(runs, "remote_cost/in-process");
  if (remote == nullptr || local == nullptr) {
    table->Missing(figure);
    return;
  }
  // The divisor for all shares, those of the in-process run included, so the comparison holds only
  // when both runs lasted equally long and CPU and real time are in the same unit. 3 s of CPU in
  // 60 s give "5.0".
  const double length = Get(*remote, "real_time");
  const auto share = [length](const Json& run, const char* key) {
    return Number(100 * Get(run, key) / length, "%.1f");
  };
  // The goal concerns the bytes per sample at the end of the value cell, not the CPU shares, which
  // is why the ratio is a dash.
  table->Add(figure,
             share(*remote, "host_cpu") + ", " + share(*remote, "agent_cpu") + ", " +
                 share(*remote, "surrogate_cpu") + "; " +
                 Number(Get(*remote, "bytes_per_sample"), "%.2f") + " B/sample on the wire",
             "in-process host " + share(*local, "host_cpu"), "-", "<= 10 B/sample");
}

}  // namespace


int main(int argc, char** argv) {
  // Must outlive the calls below, which work with pointers into it.
  const std::map<std::string, Json> runs = LoadRuns(argc, argv);
  Table table;
  // The order of these calls is the order of the rows; they do not depend on each other otherwise.
  AddEvents(runs, &table);
  AddSamples(runs, &table);
  AddPhysfile(runs, &table);
  AddWorker(runs, &table);
  AddRecording(runs, &table);
  AddWholeProcess(runs, &table);
  AddWholeProcessEvents(runs, &table);
  AddMemory(runs, &table);
  AddSurrogate(runs, &table);
  AddReader(runs, &table);
  AddExports(runs, &table);
  AddRemote(runs, &table);
  table.Print();
  // The status is 1 only when no run at all was loaded, after a table full of missing rows. Single
  // missing figures or unmet goals leave it at 0.
  return runs.empty() ? 1 : 0;
}
