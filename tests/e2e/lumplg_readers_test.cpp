// show, export and plot on files that are damaged, unfinished, hand-edited, huge or no files at
// all: each ends in time, tells what it could not read and shows the rest.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <tuple>

#include "e2e/lumplg_fixture.h"
#include "host/general/file_lock.h"
#include "host/physfile/physfile.h"
#include "host/zrsfile/zrs_format.h"
#include "support/sqlite_test_util.h"

namespace {

namespace fs = std::filesystem;
using lum_test::Quote;
using lum_test::ReadText;
using nlohmann::json;

// A deadline and a death by signal both leave exitCode at -1, so timedOut is what tells a hang
// from a crash. An exitCode of 127 means that python3 or the command could not be started.
struct Finished {
  int exitCode = -1;  // -1: killed at the deadline, or by a signal
  bool timedOut = false;
  std::string output;  // stdout and stderr together
  long maxRssKib = 0;  // the largest peak of what the shell ran
};

// Runs the shell and writes the peak of what it ran to argv[2]. A process forked from this test
// starts with the test's own peak, which exec keeps: only a fresh process's count of its
// children tells the commands' own peak. A command killed by a signal ends the runner so too.
constexpr const char* kPeakRunner =
    "import os, resource, signal, subprocess, sys\n"
    "code = subprocess.call(['/bin/sh', '-c', sys.argv[1]])\n"
    "with open(sys.argv[2], 'w') as peak:\n"
    "    peak.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
    "if code < 0:\n"
    "    signal.signal(-code, signal.SIG_DFL)\n"
    "    os.kill(os.getpid(), -code)\n"
    "sys.exit(code)\n";

// Runs a shell command line in a process group of its own, which is killed at the deadline, so
// that a command that hangs fails the test instead of blocking it.
Finished RunWithDeadline(const std::string& commandLine, const fs::path& outputFile) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leads a new group whose id is its own pid, so that kill(-pid) below reaches the
    // runner, its shell and the commands of a pipeline together.
    setpgid(0, 0);
    // The braces make the redirection cover a whole pipeline or list, not just its last command.
    // The shell needs the semicolon before the closing brace.
    const std::string line = "{ " + commandLine + "; } > " + Quote(outputFile.string()) + " 2>&1";
    const std::string peakFile = outputFile.string() + ".peak";
    // After -c, Python puts "-c" itself in sys.argv[0], so the command line arrives as sys.argv[1]
    // and the peak file as sys.argv[2]. The terminating null needs its cast because the arguments
    // are variadic.
    execlp("python3", "python3", "-c", kPeakRunner, line.c_str(), peakFile.c_str(),
           static_cast<char*>(nullptr));
    // Reached when exec fails. _exit ends the forked copy without running the test program's exit
    // handlers or flushing its buffered output a second time.
    _exit(127);
  }
  Finished finished;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so the
  // loop can look at the deadline between polls.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The negative pid addresses the whole group. Killing the runner alone would leave a hung
      // command running after the test.
      kill(-pid, SIGKILL);
      // This wait may block: SIGKILL cannot be caught, so the runner ends, and it has to be reaped
      // or it would stay a zombie.
      waitpid(pid, &status, 0);
      finished.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The runner ends itself with the signal that killed its shell, so WIFEXITED is false then and
  // exitCode stays -1.
  if (!finished.timedOut && WIFEXITED(status)) finished.exitCode = WEXITSTATUS(status);
  finished.output = ReadText(outputFile);
  // The runner writes the peak after the command has ended, so a run killed at the deadline leaves
  // no new figure here. Linux counts ru_maxrss in KiB.
  std::ifstream peak(outputFile.string() + ".peak");
  peak >> finished.maxRssKib;
  return finished;
}

// A plain, case-sensitive search. It returns a bool rather than being a matcher, so callers stream
// the whole text into the assertion to make a failure readable.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Tests build a recording folder in out, run lumplg on it and check the exit status, the messages
// and the plot. Command output and plot.svg go to dir, beside out and not in it, so that a command
// reading the folder does not meet them as input.
class LumplgReadersTest : public lum_test::LumplgTest {
 protected:
  // exec puts the command in the shell's place, so a fatal signal reaches the runner as a negative
  // code and not as the shell's 128 + n. It suits a single command only; a pipeline goes to
  // RunWithDeadline directly. Each call overwrites output.txt, so use the returned output.
  Finished RunLumplg(const std::string& arguments) const {
    return RunWithDeadline("exec " + Lumplg(arguments), dir.Path() / "output.txt");
  }

  // A saved data file of that rate and those values; NaN stands for a value-less sample.
  static fs::path WriteData(const fs::path& file, double rate, const std::vector<double>& values,
                            bool save = true) {
    KCPhyPhysfile data(file, Phy::eFileModeCreate);
    data.SetSampleRate(rate);
    data.SetField(KCPhyPhysfile::eFieldFirstText, u"Pulse");
    data.SetStartDateTime(KCGenTime::FromMicroseconds(1'700'000'000'000'000));
    data.PrepareRawDataFilling(true, -1);
    for (double value : values) {
      // NaN is the marker for a missing sample and never reaches the file as a value, while
      // infinities are passed on as values. The time difference is 0 throughout, so a sample's
      // place follows from its index and the rate.
      data.AddSample(std::isnan(value) ? KCPhysfileSample(KCGenTimeDiff(0))
                                       : KCPhysfileSample(value, KCGenTimeDiff(0)));
    }
    // Flushing comes before the choice to save, so that a file left unsaved still has its samples
    // on disk for a reader to recover.
    data.Flush();
    if (save) {
      data.CloseRawDataFilling();
      data.SaveToFile();
    }
    return file;
  }

  // A finished event-data file with one event, made as any SQLite client would make it.
  static fs::path WriteEvents(const fs::path& file,
                              const std::string& insert =
                                  "INSERT INTO events VALUES "
                                  "(0, 1000000, 1, -1, 1, '', 0);",
                              std::int64_t durationUs = 5'000'000) {
    // user_version 1 marks a finished file, where WriteJournal sets 0. The start, 1700000000 s, is
    // the one that WriteData and GoodReport use, so that files and report share a time line. An
    // empty insert gives a recording that has a duration but no events.
    lum_test::ExecuteSql(file, std::string(zrsfile::kSchemaSql) + "PRAGMA user_version = 1;" +
                                   "INSERT INTO recording VALUES (1700000000000000, " +
                                   std::to_string(durationUs) + ");" + insert);
    return file;
  }

  // The journal of a recording whose recorder died: user_version 0 and the journal table.
  static fs::path WriteJournal(const fs::path& file) {
    // The schema is complete but the events table stays empty, so user_version and the journal
    // table are what tell this file from one without events.
    lum_test::ExecuteSql(file, std::string(zrsfile::kSchemaSql) + "PRAGMA user_version = 0;" +
                                   zrsfile::kJournalTableSql +
                                   "INSERT INTO journal VALUES (1700000000000000, 0);"
                                   "PRAGMA journal_mode = WAL;");
    return file;
  }

  // A valid report of a 10 s recording that lists one data file, "Pulse c1.pbi". Tests change
  // single entries of the copy they get, so whatever a command then complains about comes from
  // that change.
  static json GoodReport() {
    return json::parse(R"({"state": "complete", "start": "2023-11-14T22:13:20.000000Z",
      "stop": "2023-11-14T22:13:30.000000Z", "start_us": 1700000000000000,
      "stop_us": 1700000010000000, "wait": "complete",
      "plugins": [{"kind": "data", "clsid": "{8CADC10B-DE5C-40FE-B841-B0795D2921D5}",
                   "name": "Pulse", "class_name": "Pulse", "files": ["Pulse c1.pbi"],
                   "problems": []}],
      "files": ["Pulse c1.pbi"], "problems": [],
      "coding_scheme": {"first_names": {"1": "Walk"}}})");
  }

  // Reads whatever plot was written last. A run that writes none leaves the earlier plot in place,
  // so a test for a missing plot has to remove the file first.
  std::string Svg() const { return ReadText(dir.Path() / "plot.svg"); }
  // Without an input the whole folder is plotted; a file as input plots that file alone. Further
  // options can be appended to the result.
  std::string PlotArguments(const fs::path& input = {}) const {
    return "plot " + Quote((input.empty() ? out : input).string()) + " -o " +
           Quote((dir.Path() / "plot.svg").string());
  }
  // An XML parser reads the plot whole.
  bool SvgParses() const {
    // Python exits with 1 on an uncaught exception, so a malformed plot and a missing one both
    // give false.
    const Finished parsed = RunWithDeadline(
        "/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' " +
            Quote((dir.Path() / "plot.svg").string()),
        dir.Path() / "parse.txt");
    return parsed.exitCode == 0;
  }

  // The helpers write straight into out and do not create it themselves.
  void SetUp() override { fs::create_directories(out); }
};

// A sample's time is its index divided by the rate: at 1e-6 Hz sample 1 lies at 1e6 s, or
// 1000000000000 us, and still fits. At 1e-13 Hz it would lie at 1e19 us, beyond 2^63 (about
// 9.2e18). One sample that cannot be placed empties the time column for the whole file, sample 0
// included, but the values are still exported and the exit status stays 0.
TEST_F(LumplgReadersTest, RatesThatPlaceNoSampleLeaveTheTimesEmptyAndEndInTime) {
  const struct {
    double rate;
    std::vector<double> values;
    std::string csv;  // after the heading
  } cases[] = {
      {1e-6, {1, 2, 3}, "0,1\n1000000000000,2\n2000000000000,3\n"},  // far apart, still placed
      {1e-13, {1, 2}, ",1\n,2\n"},  // the second sample lies beyond 2^63 microseconds
      {1e-308, {1, 2, 3}, ",1\n,2\n,3\n"},
      {std::numeric_limits<double>::quiet_NaN(), {1, 2}, ",1\n,2\n"},
      {std::numeric_limits<double>::infinity(), {1, 2}, ",1\n,2\n"},
      {-250, {1, 2}, ",1\n,2\n"},
      {0, {1, 2}, ",1\n,2\n"},
  };
  for (const auto& c : cases) {
    // The plot takes in the whole folder, so each case starts from an empty one.
    fs::remove_all(out);
    fs::create_directories(out);
    const fs::path file = WriteData(out / "rate.pbi", c.rate, c.values);
    const Finished exported = RunLumplg("export " + Quote(file.string()));
    EXPECT_EQ(exported.exitCode, 0) << c.rate << "\n" << exported.output;
    EXPECT_TRUE(Has(exported.output, "time_us,value\n" + c.csv)) << c.rate << "\n"
                                                                 << exported.output;
    // The expected text also says whether a warning is due: a leading comma means an empty time
    // column. For 1e-6 Hz it starts with "0", so the warning must be absent.
    EXPECT_EQ(Has(exported.output, "no usable sample rate"), c.csv[0] == ',') << c.rate;

    const Finished plotted = RunLumplg(PlotArguments());
    EXPECT_EQ(plotted.exitCode, 0) << c.rate << "\n" << plotted.output;
    EXPECT_EQ(Has(Svg(), "no usable sample rate"), c.csv[0] == ',') << c.rate;
  }
}

// An unreadable entry of the report costs an exit status of 1 and a message giving its path within
// the JSON, but the data file beside the report must still appear in both the listing and the
// plot.
TEST_F(LumplgReadersTest, AHandEditedReportIsToldAndTheRestShown) {
  WriteData(out / "Pulse c1.pbi", 250, {1, 2, 3});
  const struct {
    const char* what;
    std::function<void(json&)> edit;  // of a good report; null: the text below instead
    const char* text;
    const char* told;
  } cases[] = {
      {"state", [](json& r) { r["state"] = 7; }, nullptr, "state is not a text"},
      {"state unknown", [](json& r) { r["state"] = "done"; }, nullptr,
       "state \"done\" is not a known state"},
      {"start", [](json& r) { r["start"] = 5; }, nullptr, "start is not a text"},
      {"start_us", [](json& r) { r["start_us"] = "soon"; }, nullptr,
       "start_us is not a signed 64-bit whole number"},
      {"plugins", [](json& r) { r["plugins"] = json::object(); }, nullptr, "plugins is not a list"},
      {"plugin", [](json& r) { r["plugins"][0] = "Pulse"; }, nullptr,
       "plugins[0] is not an object"},
      {"plugin name", [](json& r) { r["plugins"][0]["name"] = {1}; }, nullptr,
       "plugins[0].name is not a text"},
      {"plugin problem", [](json& r) { r["plugins"][0]["problems"] = {1}; }, nullptr,
       "plugins[0].problems[0] is not a text"},
      {"element id",
       [](json& r) {
         // The good report has the key "1" here; "one" is no number, so it cannot be an element
         // id.
         r["coding_scheme"]["first_names"] = {{"one", "Walk"}};
       },
       nullptr, "coding_scheme.first_names[\"one\"] is not named by an element id"},
      {"coding scheme", [](json& r) { r["coding_scheme"] = json::array(); }, nullptr,
       "coding_scheme is not an object"},
      {"not JSON", nullptr, "{\"state\": ", "recording.json: not JSON"},
      {"not an object", nullptr, "[1, 2]", "recording.json: not a JSON object"},
  };
  for (const auto& c : cases) {
    json report = GoodReport();
    if (c.edit) c.edit(report);
    // The temporary stream closes at the end of this statement, so the report is on disk before
    // the command starts.
    std::ofstream(out / "recording.json") << (c.edit ? report.dump() : std::string(c.text));

    const Finished shown = RunLumplg("show " + Quote(out.string()));
    EXPECT_EQ(shown.exitCode, 1) << c.what << "\n" << shown.output;
    EXPECT_TRUE(Has(shown.output, c.told)) << c.what << "\n" << shown.output;
    EXPECT_TRUE(Has(shown.output, "Pulse c1.pbi: physiological-data file")) << c.what;

    const Finished plotted = RunLumplg(PlotArguments());
    EXPECT_EQ(plotted.exitCode, 1) << c.what << "\n" << plotted.output;
    EXPECT_TRUE(Has(plotted.output, c.told)) << c.what << "\n" << plotted.output;
    EXPECT_TRUE(Has(Svg(), "Pulse c1.pbi")) << c.what;
  }
  // The counterpart to the cases: with the report unedited the same folder gives status 0, so the
  // failures above stem from the edits.
  std::ofstream(out / "recording.json") << GoodReport().dump();
  const Finished good = RunLumplg("show " + Quote(out.string()));
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_TRUE(Has(good.output, "  data  Pulse  {8CADC10B-DE5C-40FE-B841-B0795D2921D5}\n"))
      << good.output;
}

TEST_F(LumplgReadersTest, DamagedFilesAreNamedAndTheOthersShown) {
  WriteData(out / "good.pbi", 250, {1, 2, 3});
  WriteEvents(out / "good.zrs");
  const fs::path cut = WriteData(out / "cut.pbi", 250, {1, 2, 3, 4});
  // A sample takes 8 bytes, so cutting 16 removes two of the four, while the header still counts
  // 4.
  fs::resize_file(cut, fs::file_size(cut) - 16);
  dir.WriteFile("out/text.zrs", "seq,time\n0,1\n");

  const Finished shown = RunLumplg("show " + Quote(out.string()));
  EXPECT_EQ(shown.exitCode, 1) << shown.output;
  // The two problems are cut.pbi and text.zrs; the two good files add none.
  for (const char* part : {"good.pbi: physiological-data file", "good.zrs: event-data file",
                           "cut.pbi: damaged: its header counts 4 samples, the file holds 2",
                           "text.zrs: not an event-data file", "2 problems"}) {
    EXPECT_TRUE(Has(shown.output, part)) << part << "\n" << shown.output;
  }

  const Finished plotted = RunLumplg(PlotArguments());
  EXPECT_EQ(plotted.exitCode, 1) << plotted.output;
  EXPECT_TRUE(Has(plotted.output, "cut.pbi: damaged")) << plotted.output;
  EXPECT_TRUE(Has(Svg(), "good.pbi")) << Svg();
  EXPECT_TRUE(Has(Svg(), "1 events")) << Svg();
  // The damaged file is named in the command's output and kept out of the drawing, even though two
  // of its samples could be read.
  EXPECT_FALSE(Has(Svg(), "cut.pbi")) << Svg();
  EXPECT_TRUE(SvgParses());
}

// Opening a FIFO to read blocks until a writer comes, and /dev/zero never ends, so a reader has to
// check the file's type before it opens or reads it. The names carry the usual extensions, and
// recording.json is a FIFO too, so that the report's reader is covered as well.
TEST_F(LumplgReadersTest, FifosAndDevicesAreRefusedAtOnce) {
  WriteData(out / "good.pbi", 250, {1, 2, 3});
  for (const char* name : {"fifo.pbi", "fifo.zrs", "recording.json"}) {
    ASSERT_EQ(mkfifo((out / name).c_str(), 0600), 0) << name;
  }
  fs::create_symlink("/dev/zero", out / "zero.pbi");
  const std::string folder = Quote(out.string());
  const std::string cases[] = {
      "export " + Quote((out / "fifo.pbi").string()),
      "export " + Quote((out / "fifo.zrs").string()),
      "export " + Quote((out / "zero.pbi").string()),
      "show " + Quote((out / "fifo.pbi").string()),
      "show " + Quote((out / "fifo.zrs").string()),
      "show " + folder,
      PlotArguments(),
      "recover " + folder,
  };
  for (const std::string& arguments : cases) {
    const Finished finished = RunLumplg(arguments);
    // An assertion that ends the test, since each further hang would cost another 60 s.
    ASSERT_FALSE(finished.timedOut) << arguments << " hangs";
    EXPECT_EQ(finished.exitCode, 1) << arguments << "\n" << finished.output;
    EXPECT_TRUE(Has(finished.output, "not a regular file")) << arguments << "\n" << finished.output;
  }
  const Finished shown = RunLumplg("show " + folder);
  EXPECT_TRUE(Has(shown.output, "good.pbi: physiological-data file")) << shown.output;
  for (const char* name : {"fifo.pbi", "fifo.zrs", "zero.pbi", "recording.json"}) {
    EXPECT_TRUE(Has(shown.output, name + std::string(": not a regular file"))) << name;
  }
}

TEST_F(LumplgReadersTest, NeverSavedIsToldApartFromDamaged) {
  const fs::path data = WriteData(out / "unsaved.pbi", 250, {1, 2, 3}, false);
  const Finished dataShown = RunLumplg("show " + Quote(data.string()));
  // Unsaved samples can be read as they are, so the status is 0. The events of a journal below
  // need lumplg recover first, so showing that file gives 1.
  EXPECT_EQ(dataShown.exitCode, 0) << dataShown.output;
  EXPECT_TRUE(Has(dataShown.output, "(never saved; samples recovered)")) << dataShown.output;
  EXPECT_TRUE(Has(dataShown.output, "samples: 3 ")) << dataShown.output;

  const fs::path journal = WriteJournal(out / "journal.zrs");
  const Finished eventsShown = RunLumplg("show " + Quote(journal.string()));
  EXPECT_EQ(eventsShown.exitCode, 1) << eventsShown.output;
  EXPECT_TRUE(Has(eventsShown.output, "journal.zrs: never saved")) << eventsShown.output;
  EXPECT_TRUE(Has(eventsShown.output, "lumplg recover")) << eventsShown.output;
  EXPECT_FALSE(Has(eventsShown.output, "not an event-data file")) << eventsShown.output;

  // A folder that says it is being recorded: live while its lock is held, else to recover.
  fs::remove(journal);
  json report = GoodReport();
  report["state"] = "recording";
  // A recording under way has no stop yet; show prints "?" in its place.
  report["stop"] = nullptr;
  std::ofstream(out / "recording.json") << report.dump();
  // Nothing holds the folder's lock here, so the state "recording" is taken to mean that the
  // recorder died.
  const Finished stopped = RunLumplg("show " + Quote(out.string()));
  EXPECT_EQ(stopped.exitCode, 1) << stopped.output;
  EXPECT_TRUE(Has(stopped.output, out.string() +
                                      " was not finished (the recorder stopped); run lumplg "
                                      "recover " +
                                      out.string()))
      << stopped.output;
  EXPECT_TRUE(Has(stopped.output, "unsaved.pbi: physiological-data file")) << stopped.output;
  // The exports and the plot write the samples, but fail: the events are still in journals.
  const std::string readers[] = {
      "export " + Quote(out.string()) + " --format csv -o " + Quote((dir.Path() / "csv").string()),
      "plot " + Quote(out.string()) + " -o " + Quote((dir.Path() / "plot.svg").string())};
  for (const std::string& reader : readers) {
    const Finished read = RunLumplg(reader);
    EXPECT_EQ(read.exitCode, 1) << read.output;
    EXPECT_TRUE(Has(read.output, "was not finished (the recorder stopped)")) << read.output;
  }
  // The export still wrote the samples despite its status of 1. The CSV file is named after the
  // rate of the channels in it.
  EXPECT_TRUE(fs::exists(dir.Path() / "csv" / "250Hz.csv"));

  // The test plays the live recorder: the commands run as other processes and find the lock taken.
  // The lock object must outlive the runs below, or the folder would count as stopped again.
  KCGenFileLock lock;
  ASSERT_TRUE(lock.Acquire(out / ".recording.lock"));
  const Finished live = RunLumplg("show " + Quote(out.string()));
  EXPECT_EQ(live.exitCode, 0) << live.output;
  EXPECT_TRUE(Has(live.output, out.string() + " is being recorded")) << live.output;
  EXPECT_TRUE(Has(live.output, "to ?\n")) << live.output;
  const Finished plotted = RunLumplg(readers[1]);
  // While recording goes on, show succeeds but the plot fails, because the events cannot be drawn
  // before the recording ends.
  EXPECT_EQ(plotted.exitCode, 1) << plotted.output;
  EXPECT_TRUE(Has(plotted.output, "is being recorded; its events are read once it ends"))
      << plotted.output;
}

// A sparse file far larger than the reader's memory: the old reader held every sample at once.
TEST_F(LumplgReadersTest, AFileLargerThanMemoryIsReadInPieces) {
  constexpr std::int64_t kSamples = 64 * 1024 * 1024;  // 512 MiB of samples
  constexpr long kMemoryKib = 128 * 1024;
  // Saving without samples leaves a file that is just a valid header, which is then grown by hand.
  const fs::path file = WriteData(out / "big.pbi", 1000, {});
  const std::string header = ReadText(file);
  // The header's size is a little-endian 16-bit number at offset 12. The casts to unsigned char
  // keep a byte of 0x80 or more from being sign-extended into the upper bits.
  const auto headerSize = static_cast<std::uint32_t>(static_cast<unsigned char>(header[12]) |
                                                     static_cast<unsigned char>(header[13]) << 8);
  // Growing the file adds zero bytes, which read as samples of 0.0. Where the file system supports
  // holes, they take next to no disk space.
  fs::resize_file(file, headerSize + kSamples * 8);
  {
    // Opening with in and out together keeps the contents, where out alone would truncate the
    // file. The block closes the stream, so the patch is written before lumplg runs.
    std::fstream patch(file, std::ios::in | std::ios::out | std::ios::binary);
    patch.seekp(40);
    // Writes the sample count as a little-endian 64-bit number at offset 40, to agree with the new
    // size. For 2^26 samples the fourth byte is 4 and the others are 0.
    for (int i = 0; i < 8; ++i) patch.put(static_cast<char>((kSamples >> (8 * i)) & 0xFF));
  }

  const Finished plotted = RunLumplg(PlotArguments());
  EXPECT_EQ(plotted.exitCode, 0) << plotted.output;
  // The limit of 128 MiB is a quarter of the samples' 512 MiB, so a reader that holds them all
  // cannot pass.
  EXPECT_LT(plotted.maxRssKib, kMemoryKib);
  EXPECT_TRUE(Has(Svg(), "big.pbi, 1000 Hz, 0 missing")) << Svg();

  // The reader of the export goes away after a few lines; the export ends with it.
  const Finished exported = RunWithDeadline(
      Lumplg("export " + Quote(file.string())) + " | head -n 3", dir.Path() / "export.txt");
  // The pipeline's exit status is that of head and says nothing about the export, so the test
  // checks the deadline, the lines and the memory instead.
  EXPECT_FALSE(exported.timedOut);
  EXPECT_EQ(exported.output.rfind("time_us,value\n0,0\n1000,0\n", 0), 0u) << exported.output;
  EXPECT_LT(exported.maxRssKib, kMemoryKib);
}

// One file of a folder and only the time asked for: both axes are those of the window.
TEST_F(LumplgReadersTest, PlotsOneFileInATimeWindow) {
  std::vector<double> ramp(100);
  // At 10 Hz the value is ten times the time in seconds, so the window from 2 s to 4 s holds the
  // values 20 to 40.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
  const fs::path file = WriteData(out / "ramp.pbi", 10, ramp);
  WriteData(out / "other.pbi", 10, {1, 2});

  const Finished plotted = RunLumplg(PlotArguments(file) + " --from 2 --to 4");
  EXPECT_EQ(plotted.exitCode, 0) << plotted.output;
  const std::string svg = Svg();
  EXPECT_TRUE(Has(svg, "ramp.pbi, 2 s to 4 s")) << svg;
  EXPECT_FALSE(Has(svg, "other.pbi")) << svg;
  // 20, 25 and 40 are ticks of the value axis and 3.0 one of the time axis. The 60 and 5.0 refused
  // below would show up if an axis still spanned the whole file.
  for (const char* tick : {">20<", ">25<", ">40<", ">3.0<"}) EXPECT_TRUE(Has(svg, tick)) << tick;
  for (const char* tick : {">60<", ">5.0<"}) EXPECT_FALSE(Has(svg, tick)) << tick;

  const struct {
    const char* options;
    const char* told;
  } refused[] = {
      {"--from 4 --to 2", "--from 4 is not before --to 2"},
      {"--from 3 --to 3", "--from 3 is not before --to 3"},
      {"--from -1", "--from takes seconds since the recording's start, 0 or more, not -1"},
      {"--to nan", "--to takes seconds"},
      {"--to inf", "--to takes seconds"},
      {"--from 10", "--from 10 is not before the recording's end at 10 s"},
  };
  for (const auto& c : refused) {
    // Removes the plot of the successful run above, so that a plot found afterwards can only come
    // from the refused command.
    fs::remove(dir.Path() / "plot.svg");
    const Finished finished = RunLumplg(PlotArguments(file) + " " + c.options);
    EXPECT_EQ(finished.exitCode, 1) << c.options << "\n" << finished.output;
    EXPECT_TRUE(Has(finished.output, c.told)) << c.options << "\n" << finished.output;
    EXPECT_FALSE(fs::exists(dir.Path() / "plot.svg")) << c.options;
  }
}

// Spans of states on the 5 s axis as {x, width, open}, from the plot's rectangles.
std::vector<std::tuple<double, double, bool>> StateSpans(const std::string& svg) {
  // The fixed height and fill colour pick the state spans out of the plot's other rectangles. The
  // third group matches only where fill-opacity follows, which marks a span that is still open at
  // the end of the recording. A change to how the plot draws spans has to be made here too.
  static const std::regex kSpan(
      R"re(<rect x="([0-9.]+)" y="[0-9.]+" width="([0-9.]+)" height="11.0" fill="#8cc4e0" ?)re"
      R"re((fill-opacity)?)re");
  std::vector<std::tuple<double, double, bool>> spans;
  for (std::sregex_iterator m(svg.begin(), svg.end(), kSpan), end; m != end; ++m) {
    spans.emplace_back(std::stod((*m)[1]), std::stod((*m)[2]), (*m)[3].matched);
  }
  return spans;
}

TEST_F(LumplgReadersTest, StatesAreSpansFromStartToEndAndNamesAreEscaped) {
  // Walk from 1 s to 3 s, Look at 2 s, an end at 3.5 s that never started, Talk from 4 s on.
  WriteEvents(out / "scripted.zrs",
              "INSERT INTO events VALUES (0, 1000000, 1, -1, 2, '', 0), (1, 2000000, 2, -1, 1, "
              "'', 0), (2, 3000000, 1, -1, 3, '', 0), (3, 3500000, 1, 5, 3, '', 0), (4, "
              "4000000, 3, -1, 2, '', 0);");
  json report = GoodReport();
  report["coding_scheme"]["first_names"] = {
      {"1", "<Walk & \"run\">"}, {"2", "Look"}, {"3", "Talk"}};
  std::ofstream(out / "recording.json") << report.dump();
  // The byte 0xff is never valid in UTF-8, and an XML parser would reject it. The plot is expected
  // to hold U+FFFD, the bytes EF BF BD, in its place.
  WriteData(out / "a&b\xff.pbi", 1, {1, 2});

  const Finished plotted = RunLumplg(PlotArguments());
  EXPECT_EQ(plotted.exitCode, 0) << plotted.output;
  const std::string svg = Svg();
  EXPECT_TRUE(SvgParses()) << svg;
  EXPECT_TRUE(Has(svg, ">&lt;Walk &amp; &quot;run&quot;&gt;<")) << svg;
  EXPECT_TRUE(Has(svg, "a&amp;b\xEF\xBF\xBD.pbi")) << svg;
  // 1080 pixel columns from x = 100 on: 216 a second.
  const auto spans = StateSpans(svg);
  // Walk and Talk give spans; Look is a point event and the end without a start has no span. The
  // count is asserted because the loop below indexes both entries.
  ASSERT_EQ(spans.size(), 2u) << svg;
  // Walk starts at 100 + 1 * 216 = 316 and lasts 2 s, about 432 columns. Talk starts at 100 + 4 *
  // 216 = 964 and runs on to the end at 5 s, 216 columns. The tolerance of 2 absorbs rounding to
  // whole columns.
  const std::tuple<double, double, bool> expected[] = {{316, 433, false}, {964, 216, true}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(std::get<0>(spans[i]), std::get<0>(expected[i]), 2) << i;
    EXPECT_NEAR(std::get<1>(spans[i]), std::get<1>(expected[i]), 2) << i;
    EXPECT_EQ(std::get<2>(spans[i]), std::get<2>(expected[i])) << i;
  }
  // Look at 2 s falls in column 100 + 2 * 216 = 532 and the unmatched end at 3.5 s in column 856;
  // the lines are drawn through the middle of the column, hence the .5. The stroke colour tells
  // the ordinary event from the faulty end.
  EXPECT_TRUE(std::regex_search(svg, std::regex(R"re(<line x1="532\.5"[^>]*stroke="#246")re")));
  EXPECT_TRUE(std::regex_search(svg, std::regex(R"re(<line x1="856\.5"[^>]*stroke="#c52")re")));
}

// What EDFlib cannot hold is left out or refused before it is called, in a few words: it
// checks its sizes in int, and a data record of 3e9 bytes crashed the BDF export.
TEST_F(LumplgReadersTest, EdfAndBdfRefuseWhatEdflibCannotHold) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::function<void()> write;  // into out
    int exitCode;
    bool written;
    std::vector<std::string> told;
  } cases[] = {
      {"a 1 GHz and a 1 Hz channel",
       [&] {
         // In a record of 1 s the fast channel has 1e9 samples, 2 bytes each in EDF and 3 in BDF,
         // far above the limit. The slow channel alone still fits, so a file is written although
         // the status is 1.
         WriteData(out / "fast.pbi", 1e9, {1, 2, 3});
         WriteData(out / "slow.pbi", 1, {1, 2, 3});
       },
       1,
       true,
       {"fast.pbi: its rate of 1e+09 Hz needs, with the slower channels, data records of 1 s",
        "beyond the 10485760 bytes that EDFlib writes; left out of the export"}},
      {"an only channel of +-1e308",
       [&] {
         WriteData(out / "huge.pbi", 250, {1e308, -1e308});
       },
       1,
       false,
       {"huge.pbi: its values from -1e+308 to 1e+308 lie beyond the eight characters",
        "no channel to write"}},
      {"an only channel of inf, which is no value",
       [&] {
         WriteData(out / "inf.pbi", 250, {kInf, -kInf});
       },
       0,
       true,
       {}},
      {"more data records than the header counts",
       [&] {
         WriteData(out / "short.pbi", 1, {1, 2, 3});
         // 1e15 us are 1e9 s, hence 1e9 records of 1 s: ten digits, where the EDF header has eight
         // characters for the count. The duration alone asks for this, as the file has no events.
         WriteEvents(out / "long.zrs", "", 1'000'000'000'000'000);
       },
       1,
       false,
       {"it would need 1000000000 data records of 1 s, and the header counts at most"}},
  };
  const fs::path exports = dir.Path() / "exports";
  for (const auto& c : cases) {
    for (const std::string format : {"edf", "bdf"}) {
      fs::remove_all(out);
      fs::remove_all(exports);
      fs::create_directories(out);
      fs::create_directories(exports);
      c.write();
      const fs::path file = exports / ("x." + format);
      const Finished exported = RunLumplg("export " + Quote(out.string()) + " --format " + format +
                                          " -o " + Quote(file.string()));
      EXPECT_EQ(exported.exitCode, c.exitCode) << c.what << " " << format << "\n"
                                               << exported.output;
      for (const std::string& told : c.told) {
        EXPECT_TRUE(Has(exported.output, told)) << c.what << " " << format << "\n"
                                                << exported.output;
      }
      // Listing the folder, rather than testing for one name, also catches a partial or temporary
      // file left behind by a refused export.
      std::vector<fs::path> left;
      for (const auto& entry : fs::directory_iterator(exports)) left.push_back(entry.path());
      EXPECT_EQ(left, c.written ? std::vector<fs::path>{file} : std::vector<fs::path>{})
          << c.what << " " << format;
    }
  }
}

// An hour at 256 Hz with 2 s of value-less samples each minute, an event every tenth of a
// second: the plot keeps a pixel's worth of each, so that its size does not grow with them.
TEST_F(LumplgReadersTest, AnHourLongRecordingGivesAPlotOfBoundedSize) {
  std::vector<double> values(3600 * 256);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The first 512 of every 15360 samples have no value; over 60 minutes that makes the 30720
    // missing samples looked for below.
    values[i] = i % (60 * 256) < 2 * 256 ? std::numeric_limits<double>::quiet_NaN()
                                         : std::sin(static_cast<double>(i) / 40);
  }
  WriteData(out / "Pulse c1.pbi", 256, values);
  // The recursion yields 0 to 35999, so the last event lies at 3599.9 s, just inside the hour. The
  // element ids cycle through 1, 2 and 3.
  WriteEvents(out / "scripted.zrs",
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 35999) "
              "INSERT INTO events SELECT i, i * 100000, 1, -1, 1 + i % 3, '', 0 FROM n;",
              3'600'000'000);
  std::ofstream(out / "recording.json") << GoodReport().dump();

  const Finished plotted = RunLumplg(PlotArguments());
  EXPECT_EQ(plotted.exitCode, 0) << plotted.output;
  const std::string svg = Svg();
  // 512 KiB is less than one byte for each of the 921600 samples, so a plot that draws them one by
  // one cannot pass.
  EXPECT_LT(svg.size(), 512u * 1024);
  // On a failure only the first 4000 characters are printed, as the whole plot would swamp the
  // log.
  EXPECT_TRUE(Has(svg, "36000 events")) << svg.substr(0, 4000);
  EXPECT_TRUE(Has(svg, "not labelled")) << svg.substr(0, 4000);
  EXPECT_TRUE(Has(svg, "30720 missing")) << svg.substr(0, 4000);
  EXPECT_TRUE(SvgParses());
}

}  // namespace
