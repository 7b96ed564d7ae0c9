// What a recording keeps when it is ended the hard way: a kill at any moment, a signal, a full
// disk, a plug-in that never returns. Each case runs the real lumplg with real servers.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "e2e/lumplg_fixture.h"
#include "host/general/string_util.h"
#include "host/physfile/physfile.h"
#include "host/physfile/physfile_reader.h"
#include "host/zrsfile/zrs_journal.h"
#include "host/zrsfile/zrs_reader.h"
#include "support/sqlite_test_util.h"

namespace {

namespace fs = std::filesystem;
using lum_test::Background;
using lum_test::Quote;
using lum_test::ReadText;
using nlohmann::json;
using std::chrono::seconds;

constexpr int kComplete = 0;
constexpr int kRefused = 1;
constexpr int kStoppedEarly = 2;
constexpr int kLost = 3;

// Generated events go out at every poll and data at 1 kHz, so every moment has something
// in flight.
constexpr const char* kBusyEvents = "events_per_poll=7";
constexpr const char* kBusyData = "channel=1|1000|Busy|mV|";

class LumplgSafetyTest : public lum_test::LumplgTest {
 protected:
  void RegisterTestServers() {
    Register("libtest_event_server.so");
    Register("libtest_data_server.so");
    Behave("Tests.EventServer", kBusyEvents);
    Behave("Tests.DataServer", kBusyData);
  }

  static json Report(const fs::path& folder) {
    return json::parse(ReadText(folder / "recording.json"), nullptr, false);
  }

  // The events of a file as "first|third|items" rows, in their order.
  static std::vector<std::string> EventRows(const fs::path& file) {
    return lum_test::QueryRows(
        file,
        "SELECT e.first_element || '|' || e.third_element || '|' || "
        "COALESCE((SELECT group_concat(element) FROM event_items WHERE event_seq = e.seq), '') "
        "FROM events e ORDER BY e.seq");
  }

  // Waits until the live recording in folder has events in its journal: something to lose.
  static bool WaitForJournalEvents(const fs::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const fs::path journal = folder / ".events" / "~Plugin.zrs";
      try {
        if (lum_test::QueryRows(journal, "SELECT count(*) > 0 FROM events") ==
            std::vector<std::string>{"1"}) {
          return true;
        }
      } catch (const std::runtime_error&) {
        // Not made yet, or its schema not yet committed.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What a recorder killed early leaves: recording.json of a live recording and a journal of
  // count events for each of the plug-ins First and Second, large enough that recovering one
  // takes a while.
  static void WriteKilledRecording(const fs::path& folder, std::int64_t count) {
    fs::create_directories(folder / ".events");
    json report = {{"state", "recording"}, {"stop", nullptr}, {"plugins", json::array()}};
    std::vector<ZRSEvent::Event> events(count);
    for (std::int64_t i = 0; i < count; ++i) {
      events[i].timeOffset = KCGenTimeDiff(i * 1000);
      events[i].firstElement = static_cast<std::int32_t>(i % 50);
      events[i].comment = u"an event of a long recording";
    }
    for (const std::string name : {"First", "Second"}) {
      const std::string journal = ".events/~" + name + ".zrs";
      KCZRSZrsJournal writer((folder / journal).u16string());
      ASSERT_TRUE(writer.Open()) << kstringutil::ToUtf8(writer.GetError());
      ASSERT_TRUE(writer.SetStartTime(KCGenTime::FromMicroseconds(1'700'000'000'000'000)));
      ASSERT_TRUE(writer.Append(events)) << kstringutil::ToUtf8(writer.GetError());
      report["plugins"].push_back({{"kind", "event"}, {"name", name}, {"journal", journal}});
    }
    std::ofstream(folder / "recording.json") << report.dump();
  }

  // The entries below folder, by path from it.
  static std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      entries.push_back(fs::relative(entry.path(), folder).generic_string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // What runs a command so that it is killed at step (see kill_before.cpp).
  static std::string KilledBefore(const std::string& step) {
    return "LD_PRELOAD=" + Quote(lum_test::TestServerPath("libkill_before.so").string()) +
           " LUM_TEST_KILL_BEFORE=" + Quote(step);
  }

  // A side file of name's recovery is there: its copy is under way.
  static bool Copying(const fs::path& folder, const std::string& name) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string entryName = entry.path().filename().string();
      if (entryName.starts_with(name + ".") && entryName.ends_with(".part")) return true;
    }
    return false;
  }

  // Waits until reached(folder) holds, without end only when the run never gets there.
  static bool WaitUntil(const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (!reached()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Every file that recording.json lists is there, and every data file is finished.
  static void ExpectListedFilesThere(const fs::path& folder) {
    const json report = Report(folder);
    ASSERT_TRUE(report.is_object()) << ReadText(folder / "recording.json");
    for (const json& name : report["files"]) {
      const fs::path file = folder / name.get<std::string>();
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
      if (file.extension() != ".pbi") continue;
      KCPhyPhysfileReader data;
      EXPECT_TRUE(data.Load(file) && data.IsFinished()) << file;
    }
  }
};

// Killed at a random moment and recovered, a recording keeps a prefix of what the plug-ins
// delivered, never a corrupt or reordered file; a second recovery changes nothing.
TEST_F(LumplgSafetyTest, AKilledRecordingIsRecoveredAsAPrefixOfWhatWasDelivered) {
  RegisterTestServers();
  const fs::path reference = dir.Path() / "reference";
  const auto full = lum_test::Run(Lumplg("record --seconds 3 --out " + Quote(reference.string())));
  ASSERT_EQ(full.exitCode, kComplete) << full.output;
  const auto referenceEvents = EventRows(reference / "Test Event Server.zrs");

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 2500);
  for (int run = 0; run < 4; ++run) {
    const fs::path folder = dir.Path() / ("killed" + std::to_string(run));
    const int afterMs = moment(random);
    SCOPED_TRACE("killed " + std::to_string(afterMs) + " ms into the recording");
    {
      Background recorder(Lumplg("record --seconds 30 --out " + Quote(folder.string())),
                          dir.Path() / ("killed" + std::to_string(run) + ".txt"));
      ASSERT_TRUE(recorder.WaitForOutput("Ctrl-C stops early", seconds(30))) << recorder.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));  // the random moment
      recorder.Signal(SIGKILL);
      recorder.WaitForExit(seconds(10));
    }
    ASSERT_EQ(Report(folder)["state"], "recording");
    const auto shown = lum_test::Run(Lumplg("show " + Quote(folder.string())));
    EXPECT_NE(shown.output.find("recover"), std::string::npos) << shown.output;

    const auto recovered = lum_test::Run(Lumplg("recover " + Quote(folder.string())));
    ASSERT_EQ(recovered.exitCode, kComplete) << recovered.output;
    const json report = Report(folder);
    EXPECT_EQ(report["state"], "recovered");
    EXPECT_FALSE(report["recovery"][0]["missing"].empty());
    ExpectListedFilesThere(folder);

    const auto events = EventRows(folder / "Test Event Server.zrs");
    ASSERT_LE(events.size(), referenceEvents.size());
    EXPECT_TRUE(std::equal(events.begin(), events.end(), referenceEvents.begin()));
    KCPhyPhysfileReader data;
    ASSERT_TRUE(data.Load(folder / "Test Data Server c1.pbi"));
    for (std::size_t k = 0; k < data.GetSamples().size(); ++k) {
      ASSERT_EQ(data.GetSamples()[k].GetValue(), static_cast<double>(k)) << "sample " << k;
    }
    // Its quality is what the recovered files hold, not what the recorder last wrote.
    const json& quality = report["quality"];
    ASSERT_EQ(quality["channels"].size(), 1u) << quality;
    EXPECT_EQ(quality["channels"][0]["samples"], data.GetSamples().size()) << quality;
    ASSERT_EQ(quality["event_generators"].size(), 1u) << quality;
    EXPECT_EQ(quality["event_generators"][0]["events"], events.size()) << quality;

    const std::string before = ReadText(folder / "recording.json");
    const auto again = lum_test::Run(Lumplg("recover " + Quote(folder.string())));
    EXPECT_EQ(again.exitCode, kComplete) << again.output;
    EXPECT_NE(again.output.find("nothing to recover"), std::string::npos) << again.output;
    EXPECT_EQ(ReadText(folder / "recording.json"), before);
  }
}

// What cannot be recovered is named and ends as a loss, at every run, and changes nothing.
TEST_F(LumplgSafetyTest, RecoverNamesWhatItCannotRecover) {
  fs::create_directories(out);
  std::ofstream(out / "recording.json") << R"({"state": "recording", "stop": null})";
  std::ofstream(out / "Amp c1.pbi") << "not a physiological-data file";
  const auto first = lum_test::Run(Lumplg("recover " + Quote(out.string())));
  EXPECT_EQ(first.exitCode, kLost) << first.output;
  EXPECT_NE(first.output.find("cannot recover Amp c1.pbi"), std::string::npos) << first.output;
  EXPECT_EQ(Report(out)["state"], "recovered");
  const std::string report = ReadText(out / "recording.json");
  const auto again = lum_test::Run(Lumplg("recover " + Quote(out.string())));
  EXPECT_EQ(again.exitCode, kLost) << again.output;
  EXPECT_NE(again.output.find("cannot recover Amp c1.pbi"), std::string::npos) << again.output;
  EXPECT_EQ(ReadText(out / "recording.json"), report);
}

// Killed at any moment (while it copies a journal, once it has moved a file in) and run again,
// recover ends as a run that was never killed: no file stands empty or half under its name,
// and nothing of the killed run is left. So does a folder that an older version left so.
TEST_F(LumplgSafetyTest, ARecoverKilledAndRunAgainEndsAsOneThatWasNot) {
  const fs::path killed = dir.Path() / "killed";
  WriteKilledRecording(killed, 100'000);
  const fs::path reference = dir.Path() / "reference";
  fs::copy(killed, reference, fs::copy_options::recursive);
  const auto uninterrupted = lum_test::Run(Lumplg("recover " + Quote(reference.string())));
  ASSERT_EQ(uninterrupted.exitCode, kComplete) << uninterrupted.output;
  json expected = Report(reference);
  expected["recovery"][0].erase("at");
  ASSERT_EQ(Entries(reference),
            std::vector<std::string>({"First.zrs", "Second.zrs", "recording.json"}));

  // Each leaves the folder as a killed run does.
  const auto killWhen = [&](std::function<bool(const fs::path&)> reached) {
    return [this, reached](const fs::path& folder) {
      Background recover(Lumplg("recover " + Quote(folder.string())), dir.Path() / "killed.txt");
      ASSERT_TRUE(WaitUntil([&] { return reached(folder); })) << recover.Output();
      recover.Signal(SIGKILL);
      recover.WaitForExit(seconds(10));
      for (const char* name : {"First.zrs", "Second.zrs"}) {
        KCZRSZrsReader file((folder / name).u16string());
        EXPECT_TRUE(!fs::exists(folder / name) || file.Open()) << name << " is not whole";
      }
    };
  };
  // Each kills it at one step, just before it removes or renames onto the name.
  const auto killBefore = [this](std::string step) {
    return [this, step](const fs::path& folder) {
      const auto killed =
          lum_test::Run(KilledBefore(step) + " " + Lumplg("recover " + Quote(folder.string())));
      // Killed: by a signal (-1), or as the shell tells it.
      ASSERT_TRUE(killed.exitCode == -1 || killed.exitCode == 128 + SIGKILL) << killed.output;
    };
  };
  const struct {
    const char* moment;
    std::function<void(const fs::path&)> leave;
  } kills[] = {
      {"copying First", killWhen([](const fs::path& f) { return Copying(f, "First.zrs"); })},
      {"First moved in", killWhen([](const fs::path& f) { return fs::exists(f / "First.zrs"); })},
      {"copying Second", killWhen([](const fs::path& f) { return Copying(f, "Second.zrs"); })},
      {"First moved in, its journal not yet removed", killBefore("remove ~First.zrs")},
      {"the journals removed, recording.json not yet written", killBefore("rename recording.json")},
      {"recording.json written, the names chosen not yet removed",
       killBefore("remove ~Second.zrs.target")},
      {"an older version's empty name and side file",
       [](const fs::path& folder) {
         std::ofstream(folder / "First.zrs");
         std::ofstream(folder / "First.zrs.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.part") << "cut";
       }},
  };
  for (const auto& kill : kills) {
    SCOPED_TRACE(kill.moment);
    const fs::path folder = dir.Path() / "run";
    fs::remove_all(folder);
    fs::copy(killed, folder, fs::copy_options::recursive);
    kill.leave(folder);
    const auto again = lum_test::Run(Lumplg("recover " + Quote(folder.string())));
    EXPECT_EQ(again.exitCode, kComplete) << again.output;
    EXPECT_EQ(Entries(folder), Entries(reference));
    json report = Report(folder);
    report["recovery"][0].erase("at");
    EXPECT_EQ(report, expected);
    for (const char* name : {"First.zrs", "Second.zrs"}) {
      const char* kSummary = "SELECT count(*), sum(time_offset_us), max(seq) FROM events";
      EXPECT_EQ(lum_test::QueryRows(folder / name, kSummary),
                lum_test::QueryRows(reference / name, kSummary))
          << name;
    }
  }
}

// The loser of two at once is told that a recover holds the folder, and changes nothing.
TEST_F(LumplgSafetyTest, ASecondRecoverAtOnceIsRefusedAsSuch) {
  WriteKilledRecording(out, 100'000);
  Background first(Lumplg("recover " + Quote(out.string())), dir.Path() / "first.txt");
  ASSERT_TRUE(WaitUntil([&] { return Copying(out, "First.zrs"); })) << first.Output();
  const auto second = lum_test::Run(Lumplg("recover " + Quote(out.string())));
  EXPECT_EQ(second.exitCode, kRefused) << second.output;
  EXPECT_NE(second.output.find("another lumplg recover is running on " + out.string()),
            std::string::npos)
      << second.output;
  EXPECT_EQ(first.WaitForExit(seconds(60)), kComplete) << first.Output();
  EXPECT_EQ(Entries(out), std::vector<std::string>({"First.zrs", "Second.zrs", "recording.json"}));
}

// A .pbi, a journal or the journal folder linked to files outside: each is refused by name,
// and what the links lead to stays as it was, byte for byte, with nothing made beside it.
TEST_F(LumplgSafetyTest, RecoverWritesThroughNoSymbolicLink) {
  const fs::path outside = dir.Path() / "outside";
  WriteKilledRecording(outside / "recording", 10);
  fs::rename(outside / "recording" / ".events", outside / "journals");
  fs::remove_all(outside / "recording");
  {
    KCPhyPhysfile data(outside / "unsaved.pbi", Phy::eFileModeCreate);
    data.SetSampleRate(250);
    data.SetStartDateTime(KCGenTime::FromMicroseconds(1'700'000'000'000'000));
    data.PrepareRawDataFilling(true, -1);
    for (double value : {1.0, 2.0, 3.0}) data.AddSample(KCPhysfileSample(value, KCGenTimeDiff(0)));
    data.Flush();
  }
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const std::string& name : Entries(outside)) {
      if (fs::is_regular_file(outside / name))
        files[name] = ReadText(outside / name);
      else
        files[name] = "(folder)";
    }
    return files;
  };
  const auto before = snapshot();
  const struct {
    const char* link;
    fs::path target;
    int exitCode;
    std::string told;
  } cases[] = {
      {"Amp c1.pbi", outside / "unsaved.pbi", kLost, "Amp c1.pbi is a symbolic link"},
      {".events/~First.zrs", outside / "journals" / "~First.zrs", kLost,
       "~First.zrs is a symbolic link"},
      {".events", outside / "journals", kLost, ".events is a symbolic link"},
      {".recording.lock", outside / "lock", kRefused, "cannot lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path folder = dir.Path() / "linked";
    fs::remove_all(folder);
    fs::create_directories(folder / ".events");
    if (std::string(c.link) == ".events") fs::remove(folder / ".events");
    std::ofstream(folder / "recording.json") << R"({"state": "recording", "stop": null})";
    fs::create_symlink(c.target, folder / c.link);
    const auto recovered = lum_test::Run(Lumplg("recover " + Quote(folder.string())));
    EXPECT_EQ(recovered.exitCode, c.exitCode) << recovered.output;
    EXPECT_NE(recovered.output.find(c.told), std::string::npos) << recovered.output;
    EXPECT_TRUE(fs::is_symlink(folder / c.link));
    EXPECT_EQ(snapshot(), before);
  }
}

// A damaged recording.json is kept beside under a name of its own, never over an earlier one,
// and the same damage found again is not kept twice.
TEST_F(LumplgSafetyTest, RecoverKeepsADamagedReportBeside) {
  fs::create_directories(out);
  const std::string damaged[] = {R"({"state": "recording", "plug)", "[1, 2, 3]",
                                 R"({"state": "recording", "plug)"};
  const char* kept[] = {"recording.json.damaged", "recording.json (2).damaged",
                        "recording.json.damaged"};
  for (int run = 0; run < 3; ++run) {
    std::ofstream(out / "recording.json") << damaged[run];
    const auto recovered = lum_test::Run(Lumplg("recover " + Quote(out.string())));
    EXPECT_EQ(recovered.exitCode, kComplete) << recovered.output;
    EXPECT_NE(recovered.output.find(std::string("the damaged one is kept as ") + kept[run]),
              std::string::npos)
        << recovered.output;
    EXPECT_EQ(Report(out)["state"], "recovered");
  }
  EXPECT_EQ(ReadText(out / "recording.json.damaged"), damaged[0]);
  EXPECT_EQ(ReadText(out / "recording.json (2).damaged"), damaged[1]);
  EXPECT_EQ(Entries(out), std::vector<std::string>({"recording.json", "recording.json (2).damaged",
                                                    "recording.json.damaged"}));
}

// A recorder killed after it made its data files, each empty to hold its name, and before the
// start wrote their headers: nothing was lost, and recover says so.
TEST_F(LumplgSafetyTest, RecoverRemovesDataFilesThatWereNeverWritten) {
  fs::create_directories(out);
  std::ofstream(out / "Signals c1.pbi").flush();
  std::ofstream(out / "recording.json")
      << R"({"state": "recording", "stop": null, "files": ["Signals c1.pbi"],
            "plugins": [{"kind": "data", "name": "Signals", "files": ["Signals c1.pbi"]}]})";
  const auto recovered = lum_test::Run(Lumplg("recover " + Quote(out.string())));
  EXPECT_EQ(recovered.exitCode, kComplete) << recovered.output;
  EXPECT_FALSE(fs::exists(out / "Signals c1.pbi"));
  const json report = Report(out);
  EXPECT_EQ(report["files"], json::array());
  EXPECT_EQ(report["plugins"][0]["files"], json::array());
  EXPECT_EQ(report["recovery"].back()["unwritten"], json({"Signals c1.pbi"}));
}

TEST_F(LumplgSafetyTest, RecoverRefusesAFolderThatALiveRecordingHolds) {
  RegisterTestServers();
  Background recorder(Lumplg("record --seconds 30 --out " + Quote(out.string())),
                      dir.Path() / "live.txt");
  ASSERT_TRUE(recorder.WaitForOutput("Ctrl-C stops early", seconds(30))) << recorder.Output();
  const auto refused = lum_test::Run(Lumplg("recover " + Quote(out.string())));
  EXPECT_EQ(refused.exitCode, kRefused) << refused.output;
  EXPECT_NE(refused.output.find("is being recorded"), std::string::npos) << refused.output;
  recorder.Interrupt();
  EXPECT_EQ(recorder.WaitForExit(seconds(30)), kStoppedEarly) << recorder.Output();
}

// SIGTERM and SIGHUP end a recording as Ctrl-C does: everything is saved.
TEST_F(LumplgSafetyTest, TermAndHangUpStopTheRecordingAndSaveEverything) {
  RegisterTestServers();
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    const fs::path folder = dir.Path() / name;
    Background recorder(Lumplg("record --seconds 30 --out " + Quote(folder.string())),
                        dir.Path() / (std::string(name) + ".txt"));
    ASSERT_TRUE(WaitForJournalEvents(folder)) << recorder.Output();
    recorder.Signal(signal);
    ASSERT_EQ(recorder.WaitForExit(seconds(30)), kStoppedEarly) << recorder.Output();
    const json report = Report(folder);
    EXPECT_EQ(report["state"], "complete");
    EXPECT_EQ(report["stopped_by"], name);
    EXPECT_EQ(report["files"].size(), 2u) << report.dump();
    ExpectListedFilesThere(folder);
    EXPECT_FALSE(EventRows(folder / "Test Event Server.zrs").empty());
  }
}

// Mounts a small file system for the out folder when this process may, else limits the size
// of every file the child writes: either way writes fail as on a full disk.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& folder) : m_folder(folder) {
    fs::create_directories(folder);
    m_mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallDisk() {
    if (m_mounted) umount2(m_folder.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // The shell prefix that runs a command on the small disk.
  std::string Prefix() const { return m_mounted ? "" : "ulimit -f 256 && "; }
  const char* Reason() const { return m_mounted ? "No space left on device" : "File too large"; }
  bool Mounted() const { return m_mounted; }

 private:
  fs::path m_folder;
  bool m_mounted = false;
};

TEST_F(LumplgSafetyTest, AFullDiskIsReportedNamingTheFileAndEndsAsALoss) {
  Register("libtest_data_server.so");
  Behave("Tests.DataServer", "channel=1|20000|Big|mV|;channel=2|10|Small|mV|");
  const fs::path folder = dir.Path() / "disk" / "out";
  SmallDisk disk(dir.Path() / "disk");
  const auto recorded = lum_test::Run(
      "bash -c " + Quote(disk.Prefix() + "exec " +
                         Lumplg("record --seconds 2 --out " + Quote(folder.string()))));
  EXPECT_EQ(recorded.exitCode, kLost) << recorded.output;
  EXPECT_NE(recorded.output.find("Test Data Server c1.pbi: " + std::string(disk.Reason())),
            std::string::npos)
      << recorded.output;
  // What recording.json lists is there, whichever of its versions the full disk let stand.
  const json report = Report(folder);
  ASSERT_TRUE(report.is_object());
  for (const json& name : report["files"]) {
    EXPECT_TRUE(fs::is_regular_file(folder / name.get<std::string>())) << name;
  }
  if (disk.Mounted()) return;
  // Only the large file reached the size limit: the other channel goes on and is saved.
  EXPECT_EQ(report["state"], "incomplete");
  KCPhyPhysfileReader small;
  ASSERT_TRUE(small.Load(folder / "Test Data Server c2.pbi"));
  EXPECT_TRUE(small.IsFinished());
  EXPECT_GT(small.GetNrOfSamples(), 10);
}

TEST_F(LumplgSafetyTest, ARemovedOutFolderIsALossNotASuccess) {
  RegisterTestServers();
  Background recorder(Lumplg("record --seconds 30 --out " + Quote(out.string())),
                      dir.Path() / "removed.txt");
  ASSERT_TRUE(recorder.WaitForOutput("Ctrl-C stops early", seconds(30))) << recorder.Output();
  // The recorder may make files while the folder goes.
  std::error_code error;
  for (int attempt = 0; attempt < 100 && fs::exists(out); ++attempt) fs::remove_all(out, error);
  ASSERT_FALSE(fs::exists(out));
  recorder.Interrupt();
  EXPECT_EQ(recorder.WaitForExit(seconds(30)), kLost) << recorder.Output();
  EXPECT_NE(recorder.Output().find("No such file or directory"), std::string::npos)
      << recorder.Output();
}

// A plug-in that never returns from a call is left behind after the call limit; the rest is
// saved, its own events too, and the recording ends in bounded time. The hang holds that plug-in
// alone: the others start and stop at the recording's instants, its length is what was asked
// for, and every file ends at the stop.
TEST_F(LumplgSafetyTest, APluginThatNeverReturnsIsLeftBehindAndTheRestIsSaved) {
  Register("libscripted_events.so");
  Register("libsynthetic_signals.so");
  Register("libtest_event_server.so");
  Register("libtest_data_server.so");
  const struct {
    const char* what;
    const char* events;
    const char* data;
    const char* leftBehind;
    const char* healthyData;  // a file of a data generator that does not hang
    bool eventsDelivered;     // the hanging event server delivered before it hung
  } cases[] = {
      {"Stop notification", "events_per_poll=3;delay=Notify:7:3600000", kBusyData,
       "Test Event Server", "Test Data Server c1.pbi", true},
      {"GetData", kBusyEvents, "channel=1|1000|Busy|mV|;delay=GetData:3600000", "Test Data Server",
       "Synthetic Signals c1.pbi", true},
      {"Start", "events_per_poll=3;delay=Start:3600000", kBusyData, "Test Event Server",
       "Test Data Server c1.pbi", false},
      {"data Start", kBusyEvents, "channel=1|1000|Busy|mV|;delay=Start:3600000", "Test Data Server",
       "Synthetic Signals c1.pbi", true},
      {"PreStop", "events_per_poll=3;delay=Notify:6:3600000", kBusyData, "Test Event Server",
       "Test Data Server c1.pbi", true},
      {"Stop", "events_per_poll=3;delay=Stop:3600000", kBusyData, "Test Event Server",
       "Test Data Server c1.pbi", true},
  };
  constexpr std::int64_t kLengthUs = 1000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.Path() / c.what;
    Behave("Tests.EventServer", c.events);
    Behave("Tests.DataServer", c.data);
    const auto recorded = lum_test::Run(
        Lumplg("record --seconds 1 --wait-limit 2 --call-timeout 2 --out " +
               Quote(folder.string()) + " --coding-scheme " + Quote(CodingScheme().string())));
    EXPECT_EQ(recorded.exitCode, kLost) << recorded.output;
    EXPECT_NE(recorded.output.find(std::string(c.leftBehind) + " did not return from"),
              std::string::npos)
        << recorded.output;
    ExpectListedFilesThere(folder);
    EXPECT_TRUE(fs::exists(folder / "Scripted Events.zrs"));
    EXPECT_EQ(EventRows(folder / "Test Event Server.zrs").empty(), !c.eventsDelivered);
    const json report = Report(folder);
    EXPECT_EQ(report["state"], "incomplete");
    for (const json& plugin : report["plugins"]) {
      if (plugin["name"] == c.leftBehind) continue;
      EXPECT_EQ(plugin["problems"], json::array()) << "only the plug-in that hangs lost anything";
    }
    const std::int64_t stop = report["stop_us"].get<std::int64_t>();
    const std::int64_t length = stop - report["start_us"].get<std::int64_t>();
    EXPECT_GE(length, kLengthUs - 1000) << "the wall clock may be slewed by a little";
    EXPECT_LT(length, kLengthUs + 500000) << "a hang of 2 s is no part of the recording";
    EXPECT_GT(lum_test::EndOf(folder / c.healthyData), stop - 250000)
        << "the healthy data generator recorded to the stop";
    lum_test::ExpectFilesEndAtTheStop(folder);
  }
}

// The recorder saves a left-behind plug-in's events from its journal; killed after it moved
// that file in and before it removed the journal, recover keeps the one file, with no copy.
TEST_F(LumplgSafetyTest, ARecorderKilledAsItSavesALeftBehindPluginsEventsLeavesNoCopy) {
  Register("libtest_event_server.so");
  Behave("Tests.EventServer", "events_per_poll=3;delay=Notify:7:3600000");  // the stop
  const auto killed =
      lum_test::Run(KilledBefore("remove ~Plugin.zrs") + " " +
                    Lumplg("record --seconds 1 --call-timeout 1 --out " + Quote(out.string())));
  ASSERT_TRUE(fs::exists(out / "Test Event Server.zrs")) << killed.output;
  ASSERT_EQ(Report(out)["state"], "recording") << killed.output;
  const auto recovered = lum_test::Run(Lumplg("recover " + Quote(out.string())));
  EXPECT_EQ(recovered.exitCode, kComplete) << recovered.output;
  EXPECT_EQ(Entries(out), std::vector<std::string>({"Test Event Server.zrs", "recording.json"}));
  EXPECT_EQ(Report(out)["files"], json::array({"Test Event Server.zrs"}));
}

TEST_F(LumplgSafetyTest, ASecondInterruptGivesUpACallThatHangs) {
  Register("libtest_event_server.so");
  Behave("Tests.EventServer", "events_per_poll=1;delay=Notify:-1:3600000");  // the stop
  Background recorder(
      Lumplg("record --seconds 30 --call-timeout 3600 --out " + Quote(out.string())),
      dir.Path() / "hang.txt");
  ASSERT_TRUE(WaitForJournalEvents(out)) << recorder.Output();
  recorder.Interrupt();
  ASSERT_TRUE(recorder.WaitForOutput("Interrupted", seconds(10))) << recorder.Output();
  recorder.Interrupt();
  EXPECT_EQ(recorder.WaitForExit(seconds(30)), kLost) << recorder.Output();
  EXPECT_NE(recorder.Output().find("was given up in Stop"), std::string::npos) << recorder.Output();
  EXPECT_FALSE(EventRows(out / "Test Event Server.zrs").empty());
}

// Waiting only for an event generator, after the data side is done, must not spin.
TEST_F(LumplgSafetyTest, TheWaitForAnEventGeneratorDoesNotSpin) {
  Register("libtest_event_server.so");
  Register("libtest_data_server.so");
  Behave("Tests.EventServer", "complete_after_stop_polls=-1");
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  const auto recorded =
      lum_test::Run(Lumplg("record --seconds 1 --wait-limit 4 --out " + Quote(out.string())));
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  ASSERT_EQ(recorded.exitCode, kLost) << recorded.output;
  const auto cpu = [](const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  // A spinning wait burns most of a core for the four seconds; an idle one almost nothing.
  EXPECT_LT(cpu(after) - cpu(before), 1.5) << recorded.output;
}

TEST_F(LumplgSafetyTest, NeverRecordsIntoAFolderThatHoldsARecording) {
  RegisterTestServers();
  const auto first = lum_test::Run(Lumplg("record --seconds 1 --out " + Quote(out.string())));
  ASSERT_EQ(first.exitCode, kComplete) << first.output;
  const std::string report = ReadText(out / "recording.json");
  const auto second = lum_test::Run(Lumplg("record --seconds 1 --out " + Quote(out.string())));
  EXPECT_EQ(second.exitCode, kRefused) << second.output;
  EXPECT_NE(second.output.find("holds another recording's files"), std::string::npos)
      << second.output;
  EXPECT_EQ(ReadText(out / "recording.json"), report);
}

// Two recordings started in the same second get folders of their own.
TEST_F(LumplgSafetyTest, DefaultFoldersAreUniqueWithinOneSecond) {
  RegisterTestServers();
  const std::string record = Lumplg("record --seconds 1 --plugin Tests.DataServer");
  Background first(record, dir.Path() / "first.txt", dir.Path());
  Background second(record, dir.Path() / "second.txt", dir.Path());
  EXPECT_EQ(first.WaitForExit(seconds(30)), kComplete) << first.Output();
  EXPECT_EQ(second.WaitForExit(seconds(30)), kComplete) << second.Output();
  int folders = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    if (entry.path().filename().string().rfind("recording-", 0) != 0) continue;
    ++folders;
    ExpectListedFilesThere(entry.path());
  }
  EXPECT_EQ(folders, 2);
}

// Names made of long display names are shortened to fit; the files are made and listed.
TEST_F(LumplgSafetyTest, LongDisplayNamesStillGiveFiles) {
  RegisterTestServers();
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xE8\xA8\x98";  // three bytes each
  for (const std::string& name : {std::string(250, 'e'), cjk}) {
    const fs::path folder = dir.Path() / std::to_string(name.size() + cjk.size());
    const auto recorded =
        lum_test::Run("LUM_TEST_DISPLAY_NAME=" + Quote(name) + " " +
                      Lumplg("record --seconds 1 --out " + Quote(folder.string())));
    ASSERT_EQ(recorded.exitCode, kComplete) << recorded.output;
    const json report = Report(folder);
    ASSERT_EQ(report["files"].size(), 2u) << report.dump();
    for (const json& file : report["files"]) {
      EXPECT_LE(file.get<std::string>().size(), 255u);
      EXPECT_TRUE(fs::is_regular_file(folder / file.get<std::string>())) << file;
    }
  }
}

// Files belong to the plug-in that made them, whatever their names look like.
TEST_F(LumplgSafetyTest, FilesBelongToThePluginThatMadeThem) {
  Register("libsynthetic_signals.so");
  Register("libtest_data_server.so");
  const auto recorded = lum_test::Run("LUM_TEST_DISPLAY_NAME='Synthetic Signals c2' " +
                                      Lumplg("record --seconds 1 --out " + Quote(out.string())));
  ASSERT_EQ(recorded.exitCode, kComplete) << recorded.output;
  const json report = Report(out);
  std::map<std::string, json> files;
  for (const json& plugin : report["plugins"]) files[plugin["name"]] = plugin["files"];
  EXPECT_EQ(files["Synthetic Signals"].size(), 3u) << report.dump(1);
  EXPECT_EQ(files["Synthetic Signals c2"], json::array({"Synthetic Signals c2 c1.pbi"}));
}

// A registered server that can no longer be loaded refuses the recording, with the reason.
TEST_F(LumplgSafetyTest, AServerThatCannotBeLoadedRefusesTheRecording) {
  const fs::path copy = dir.Path() / "libcopied_server.so";
  fs::copy_file(lum_test::TestServerPath("libtest_data_server.so"), copy);
  const auto registered = lum_test::Run(Lumplg("register " + Quote(copy.string())));
  ASSERT_EQ(registered.exitCode, kComplete) << registered.output;
  fs::remove(copy);
  const auto recorded = lum_test::Run(Lumplg("record --seconds 1 --out " + Quote(out.string())));
  EXPECT_EQ(recorded.exitCode, kRefused) << recorded.output;
  EXPECT_NE(recorded.output.find("lumplg: Test Data Server {"), std::string::npos)
      << "named as registered, as it never described itself: " << recorded.output;
  EXPECT_NE(recorded.output.find("cannot be opened: "), std::string::npos) << recorded.output;
  EXPECT_NE(recorded.output.find("libcopied_server.so"), std::string::npos) << recorded.output;
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
