// lumplg recover DIR: finishes what a crash, a kill or a power cut left of a recording. Every
// event journal becomes an event-data file, every unsaved .pbi gets its finished header, and
// recording.json says that the recording was recovered and what is missing. Running it again
// changes nothing.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "host/general/file_lock.h"
#include "host/general/time.h"
#include "host/physfile/physfile.h"
#include "host/zrsfile/zrs_journal.h"
#include "host/zrsfile/zrs_reader.h"
#include "recording_folder.h"
#include "recording_report.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// recording.json as far as it can be read; a missing or damaged one is started anew.
json ReadReportForRecovery(const fs::path& folder, std::vector<std::string>* missing) {
  std::ifstream in(ReportPath(folder));
  if (!in) {
    // The entry in missing does more than inform: Run takes a list that is not empty after this
    // call as the sign that the report was rebuilt.
    missing->push_back("recording.json was not written: the plug-ins and times are not known");
    return json::object();
  }
  // With false as its last argument parse does not throw on bad JSON but returns a discarded
  // value, which is no object. Valid JSON of another kind, such as a list, takes the same way out.
  json report = json::parse(in, nullptr, false);
  if (!report.is_object()) {
    missing->push_back("recording.json was damaged and is written anew");
    return json::object();
  }
  return report;
}

// The pointer leads into report itself, so it holds only as long as the plugins array is neither
// replaced nor resized. Null when no plug-in names this journal.
json* PluginWithJournal(json& report, const std::string& journal) {
  if (!report.contains("plugins") || !report["plugins"].is_array()) return nullptr;
  for (json& plugin : report["plugins"]) {
    if (plugin.is_object() && plugin.value("journal", json()).is_string() &&
        plugin["journal"] == journal) {
      return &plugin;
    }
  }
  return nullptr;
}

// A "files" entry that is no array is replaced by an empty one, and a name that is already listed
// is not added again, so repeated calls leave one entry.
void AddFile(json& owner, const std::string& name) {
  if (!owner.contains("files") || !owner["files"].is_array()) owner["files"] = json::array();
  for (const json& file : owner["files"]) {
    if (file == name) return;
  }
  owner["files"].push_back(name);
}

// The extension of a.zrs-wal is .zrs-wal, so the companions are not taken for journals themselves.
bool IsJournalFile(const fs::path& path) {
  return path.extension() == ".zrs";  // its -wal and -shm go with it
}

void RemoveJournal(const fs::path& journal) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = journal;
    file += suffix;
    fs::remove(file, ignored);
  }
}

// One run over one folder. The steps change m_report in memory, collect this run's results in
// m_recovered and its losses in m_missing, and the report is written at most once, after all of
// them.
class Recovery {
 public:
  explicit Recovery(fs::path folder) : m_folder(std::move(folder)) {}

  int Run() {
    if (!fs::is_directory(m_folder)) throw CommandError(m_folder.string() + " is no folder");
    if (IsRecordingLive(m_folder)) {
      throw CommandError(m_folder.string() + " is being recorded; recover it after the recording");
    }
    // Asking whether the folder is live is not enough, as a recording could start right after; the
    // lock is kept until this object is destroyed.
    if (!m_lock.Acquire(RecordingLockPath(m_folder))) {
      throw CommandError("cannot lock " + m_folder.string() + " for recovery");
    }
    m_report = ReadReportForRecovery(m_folder, &m_missing);
    // Has to be taken before the next steps, which add other entries to m_missing.
    const bool reportRebuilt = !m_missing.empty();
    // Nobody holds the lock at this point, so a state of "recording" means that the recorder ended
    // without finishing.
    const bool wasLive = m_report.value("state", json()) == kStateRecording;
    if (wasLive) {
      m_missing.push_back(
          "what the plug-ins delivered after the last write before the recorder ended (at "
          "most about a second) is not in the files");
    }
    RecoverJournals();
    ListEventFiles();
    CompleteDataFiles();
    // A file that cannot be recovered is told again at every run, but changes nothing.
    const bool changed = wasLive || m_changed || reportRebuilt;
    if (changed) WriteRecoveredReport(wasLive);
    std::error_code ignored;
    fs::remove(m_folder / ".events", ignored);  // only when empty
    fs::remove(RecordingLockPath(m_folder), ignored);
    Print(changed);
    // Read last, because a failure to write the report sets m_failed too.
    return m_failed ? kExitLost : kExitComplete;
  }

 private:
  void RecoverJournals() {
    std::error_code error;
    const fs::path events = m_folder / ".events";
    std::vector<fs::path> journals;
    // Without a .events folder the iterator is at its end at once and nothing is recovered. The
    // paths are collected first because RecoverJournal removes files from the folder being listed.
    for (const auto& entry : fs::directory_iterator(events, error)) {
      if (entry.is_regular_file() && IsJournalFile(entry.path())) journals.push_back(entry.path());
    }
    std::sort(journals.begin(), journals.end());
    for (const fs::path& journal : journals) RecoverJournal(journal);
  }

  void RecoverJournal(const fs::path& journal) {
    // generic_string gives forward slashes on every platform, as in .events/a.zrs, the form
    // compared with the "journal" entries of the report.
    const std::string journalName = fs::relative(journal, m_folder).generic_string();
    json* plugin = PluginWithJournal(m_report, journalName);
    const std::u16string name = plugin != nullptr && plugin->value("name", json()).is_string()
                                    ? Utf16((*plugin)["name"].get<std::string>())
                                    : u"Recovered events";
    const fs::path target = FileFor(m_folder, name, u"zrs");
    std::uint64_t events = 0;
    std::u16string why;
    // Two ways to the target: rebuild it from the journal or, if that fails, move the file as it
    // is when it already reads as a finished event-data file. If both fail, the reserved empty
    // target goes, the journal stays for another run, and the reason told is the one from Recover.
    if (!KCZRSZrsJournal::Recover(journal.u16string(), target.u16string(), &events, &why) &&
        !MoveFinishedFile(journal, target, &events)) {
      RemoveEmptyFile(target);
      Fail(journalName + ": " + Utf8(why));
      return;
    }
    // Only now that the target holds the events may the journal go.
    RemoveJournal(journal);
    const std::string targetName = target.filename().string();
    m_recovered["events"][targetName] = events;
    // Without a plug-in the owner is the report itself; the second AddFile then finds the name
    // already listed.
    json& owner = plugin != nullptr ? *plugin : m_report;
    AddFile(owner, targetName);
    if (plugin != nullptr) plugin->erase("journal");
    AddFile(m_report, targetName);
    m_changed = true;
  }

  // Event-data files that the recorder finished and moved in before it ended, but never
  // listed; a journal that is gone with them is no longer named.
  void ListEventFiles() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_folder, error)) {
      if (entry.is_regular_file() && entry.path().extension() == ".zrs") {
        AddFile(m_report, entry.path().filename().string());
      }
    }
    if (!m_report.contains("plugins") || !m_report["plugins"].is_array()) return;
    for (json& plugin : m_report["plugins"]) {
      if (!plugin.is_object() || !plugin.value("journal", json()).is_string()) continue;
      // A journal that is still there keeps its entry, so that a later run can find the plug-in it
      // belongs to.
      if (!fs::exists(m_folder / PathFromUtf8(plugin["journal"].get<std::string>()), error)) {
        plugin.erase("journal");
      }
    }
  }

  // A file that was finished but never moved out of the journal folder.
  static bool MoveFinishedFile(const fs::path& file, const fs::path& target,
                               std::uint64_t* events) {
    KCZRSZrsReader reader(file.u16string());
    if (!reader.Read()) return false;
    std::error_code error;
    // Takes the place of the empty file that FileFor reserved under the target's name.
    fs::rename(file, target, error);
    *events = reader.GetEvents().size();
    return !error;
  }

  // Every .pbi file is handed to CompleteUnsaved, and one that fails does not stop the others.
  // Success leaves m_changed alone, so these files by themselves do not cause the report to be
  // written again.
  void CompleteDataFiles() {
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(m_folder, error)) {
      if (entry.path().extension() == ".pbi") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::int64_t samples = 0;
      std::u16string why;
      if (!KCPhyPhysfile::CompleteUnsaved(file, &samples, &why)) {
        Fail(file.filename().string() + ": " + Utf8(why));
        continue;
      }
      m_recovered["samples"][file.filename().string()] = samples;
      AddFile(m_report, file.filename().string());
    }
  }

  void Fail(const std::string& what) {
    m_missing.push_back("cannot recover " + what);
    m_failed = true;
  }

  void WriteRecoveredReport(bool wasLive) {
    // A "stop" that is absent and one that is null both read as null here.
    if (wasLive && m_report.value("stop", json()).is_null()) {
      m_missing.push_back("the stop time is not known: each file ends at its last write");
    }
    // Its "problems" still say what went wrong while it was recorded.
    if (wasLive || m_changed || !m_report.contains("state")) m_report["state"] = kStateRecovered;
    m_recovered["at"] = KCGenTime::Now().ToIso8601();
    m_recovered["missing"] = m_missing;
    // Each run that writes the report appends one entry, so those of earlier runs are kept.
    if (!m_report.contains("recovery") || !m_report["recovery"].is_array()) {
      m_report["recovery"] = json::array();
    }
    m_report["recovery"].push_back(m_recovered);
    std::string error;
    // The text of the report is already made, so this failure shows only in the printed list and
    // the exit status.
    if (!WriteReport(m_folder, m_report, &error)) Fail("recording.json: " + error);
  }

  void Print(bool changed) const {
    if (changed) {
      std::cout << "Recovered " << m_folder.string() << "\n";
      for (const char* kind : {"events", "samples"}) {
        // Reading an absent key of a const json object with [] is undefined, so it is asked for
        // first.
        if (!m_recovered.contains(kind)) continue;
        for (const auto& [file, count] : m_recovered[kind].items()) {
          std::cout << "  " << file << ": " << count.dump() << " " << kind << "\n";
        }
      }
    } else if (!m_failed) {
      std::cout << m_folder.string() << ": nothing to recover\n";
    }
    for (const std::string& what : m_missing) std::cout << "  missing: " << what << "\n";
  }

  const fs::path m_folder;
  KCGenFileLock m_lock;
  json m_report;
  json m_recovered = json::object();
  std::vector<std::string> m_missing;
  // Set only when a journal was turned into an event-data file or moved.
  bool m_changed = false;
  bool m_failed = false;
};

}  // namespace

void AddRecoverCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "recover", "Finish the files of a recording that a crash, a kill or a power cut ended");
  // The option is bound to this string and filled when the command line is parsed, after this
  // function has returned; the callback's copy of the pointer keeps it alive.
  auto folder = std::make_shared<std::string>();
  command->add_option("DIR", *folder, "The recording folder")->required();
  AddRegistryOption(*command);
  command->footer(
      "Exit status: 0 recovered (or nothing to recover), 1 refused (no folder, or a live "
      "recording holds it), 3 something could not be recovered (listed as missing)");
  command->callback(
      [folder] { SetExitStatus(Recovery(fs::absolute(PathFromUtf8(*folder))).Run()); });
}

}  // namespace lumplg
