#include "recording/recovery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "host/general/durable_file.h"
#include "host/general/file_lock.h"
#include "host/general/file_utils.h"
#include "host/general/time.h"
#include "host/physfile/physfile.h"
#include "host/zrsfile/zrs_journal.h"
#include "host/zrsfile/zrs_reader.h"
#include "recording/recording_error.h"
#include "recording/recording_folder.h"
#include "recording/recording_quality.h"
#include "recording/recording_report.h"
#include "recording/text_format.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

bool IsJournalFile(const fs::path& path) {
  return path.extension() == ".zrs";  // its -wal and -shm go with it
}

fs::path WithSuffix(fs::path path, const char* suffix) {
  path += suffix;
  return path;
}

// The journal first: once it is gone, its -wal and -shm are leftovers, never part of it.
void RemoveJournal(const fs::path& journal) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(WithSuffix(journal, suffix), ignored);
}

bool IsMarker(const fs::path& path) { return path.extension() == ".target"; }

bool IsSymbolicLink(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// The first of files that is a symbolic link, or an empty path.
fs::path LinkAmong(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    if (IsSymbolicLink(file)) return file;
  }
  return {};
}

std::string LinkRefusal(const fs::path& link) {
  return link.filename().string() + " is a symbolic link, and recover writes through none";
}

bool IsListed(const json& owner, const std::string& name) {
  if (!owner.contains("files") || !owner["files"].is_array()) return false;
  for (const json& file : owner["files"]) {
    if (file == name) return true;
  }
  return false;
}

void RemoveListed(json& owner, const std::string& name) {
  if (!owner.contains("files") || !owner["files"].is_array()) return;
  json& files = owner["files"];
  files.erase(std::remove(files.begin(), files.end(), json(name)), files.end());
}

void AddFile(json& owner, const std::string& name) {
  if (!owner.contains("files") || !owner["files"].is_array()) owner["files"] = json::array();
  if (!IsListed(owner, name)) owner["files"].push_back(name);
}

// The events of a finished event-data file, counted as they are read.
bool CountEvents(const fs::path& file, std::uint64_t* events) {
  KCZRSZrsReader reader(file.u16string());
  *events = 0;
  return reader.Open() && reader.ReadEvents([events](const ZRSEvent::Event&) {
    ++*events;
    return true;
  });
}

// Held beside the recording lock, so that a second recover is told apart from a recording.
fs::path RecoverLockPath(const fs::path& folder) { return folder / ".recover.lock"; }

class Recovery {
 public:
  explicit Recovery(fs::path folder) : m_folder(std::move(folder)) {}

  RecoveryResult Run() {
    if (!fs::is_directory(m_folder)) throw RecordingError(m_folder.string() + " is no folder");
    RefuseUnreadableReport();
    Lock();
    m_report = ReadReport();
    const bool reportRebuilt = !m_missing.empty();
    const bool wasLive = m_report.value("state", json()) == kStateRecording;
    if (wasLive) {
      m_missing.push_back(
          "what the plug-ins delivered after the last write before the recorder ended (at "
          "most about a second) is not in the files");
    }
    RemoveLeftovers();
    RecoverJournals();
    ListEventFiles();
    CompleteDataFiles();
    // A file that cannot be recovered is told again at every run, but changes nothing.
    const bool changed = wasLive || m_changed || reportRebuilt;
    const bool listed = !changed || WriteRecoveredReport(wasLive);
    std::error_code ignored;
    // A linked journal folder is left as it is, link and all.
    if (!IsSymbolicLink(m_folder / ".events")) {
      if (listed) RemoveMarkers();
      fs::remove(m_folder / ".events", ignored);  // only when empty
    }
    fs::remove(RecordingLockPath(m_folder), ignored);
    fs::remove(RecoverLockPath(m_folder), ignored);
    return Result(changed);
  }

 private:
  // Opening a FIFO would block, and what is no file is not the recorder's.
  void RefuseUnreadableReport() const {
    std::error_code error;
    const fs::file_status status = fs::status(ReportPath(m_folder), error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
      throw RecordingError("cannot read " + ReportPath(m_folder).string() +
                           ": not a regular file; nothing was recovered");
    }
  }

  // The recover lock first: a second recover is refused by it, a live recording by the other.
  void Lock() {
    if (!m_recoverLock.Acquire(RecoverLockPath(m_folder))) {
      throw RecordingError(KCGenFileLock::IsHeld(RecoverLockPath(m_folder))
                               ? "another lumplg recover is running on " + m_folder.string()
                               : "cannot lock " + m_folder.string() + " for recovery");
    }
    if (IsRecordingLive(m_folder)) {
      RefuseLocked(m_folder.string() + " is being recorded; recover it after the recording");
    }
    if (!m_lock.Acquire(RecordingLockPath(m_folder))) {
      RefuseLocked("cannot lock " + m_folder.string() + " for recovery");
    }
  }

  [[noreturn]] void RefuseLocked(const std::string& refusal) {
    std::error_code ignored;
    fs::remove(RecoverLockPath(m_folder), ignored);
    throw RecordingError(refusal);
  }

  // recording.json as far as it can be read; a missing or damaged one is started anew, and a
  // damaged one is kept beside.
  json ReadReport() {
    std::ifstream in(ReportPath(m_folder), std::ios::binary);
    if (!in) {
      m_missing.push_back("recording.json was not written: the plug-ins and times are not known");
      return json::object();
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json report = json::parse(text, nullptr, false);
    if (report.is_object()) return report;
    m_missing.push_back("recording.json was damaged and is written anew; the damaged one is " +
                        KeepDamagedReport(text));
    return json::object();
  }

  // Under a name of its own, an earlier damaged one kept too; a run killed before the new
  // recording.json came finds it kept already.
  std::string KeepDamagedReport(const std::string& text) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("recording.json") && name.ends_with(".damaged") &&
          !IsSymbolicLink(entry.path()) && entry.is_regular_file(error) &&
          entry.file_size(error) == text.size() && ReadAll(entry.path()) == text) {
        return "kept as " + name;
      }
    }
    const fs::path kept =
        KCGenFileUtils::FreeFileName((m_folder / "recording.json.damaged").u16string());
    std::string why;
    if (!KCGenDurableFile::Replace(kept, text, &why)) {
      Fail("the damaged recording.json: " + why);
      return "lost";
    }
    return "kept as " + kept.filename().string();
  }

  static std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // What a run or a recorder killed while it moved a file in left: side files, which never
  // took a final name, and the empty files by which older versions held a name.
  void RemoveLeftovers() {
    KCZRSZrsJournal::RemoveSideFiles(m_folder.u16string());
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_folder, error)) {
      std::error_code ignored;
      if (entry.path().extension() == ".zrs" && entry.is_regular_file(ignored) &&
          !entry.is_symlink(ignored) && entry.file_size(ignored) == 0 && !ignored) {
        fs::remove(entry.path(), ignored);
      }
    }
  }

  // In the order of their names, also those whose files were made by a run killed before
  // recording.json listed them, so that the lists come out as in a run that was not killed.
  void RecoverJournals() {
    const fs::path events = m_folder / ".events";
    if (IsSymbolicLink(events)) {
      Fail(LinkRefusal(events));
      return;
    }
    std::error_code error;
    std::set<fs::path> journals;
    for (const auto& entry : fs::directory_iterator(events, error)) {
      fs::path journal = entry.path();
      if (IsMarker(journal)) journal.replace_extension();
      if (IsJournalFile(journal)) journals.insert(journal);
    }
    for (const fs::path& journal : journals) {
      const fs::file_status status = fs::symlink_status(journal, error);
      // A link is refused by name; what is no file, e.g. a FIFO, would block SQLite.
      if (fs::is_regular_file(status) || fs::is_symlink(status)) {
        RecoverJournal(journal);
      } else if (!fs::exists(status)) {
        ListRecoveredBeforeKill(journal);
      }
    }
  }

  void RecoverJournal(const fs::path& journal) {
    const std::string journalName = fs::relative(journal, m_folder).generic_string();
    const fs::path link = LinkAmong({journal, WithSuffix(journal, "-wal"),
                                     WithSuffix(journal, "-shm"), WithSuffix(journal, "-journal")});
    if (!link.empty()) {
      Fail(journalName + ": " + LinkRefusal(link));
      return;
    }
    json* plugin = PluginWithJournal(m_report, journalName);
    const fs::path target = TargetFor(journal, plugin);
    if (target.empty()) return;
    std::uint64_t events = 0;
    std::u16string why;
    if (!KCZRSZrsJournal::Recover(journal.u16string(), target.u16string(), &events, &why) &&
        !MoveFinishedFile(journal, target, &events)) {
      std::error_code ignored;
      fs::remove(TargetMarkerOf(journal), ignored);  // a later run chooses its name anew
      Fail(journalName + ": " + Utf8(why));
      return;
    }
    RemoveJournal(journal);
    List(plugin, target, events);
  }

  // The name the journal's events go to: the one an earlier run chose, or a free one, which is
  // kept beside the journal before anything is written there. Empty when it cannot be kept.
  fs::path TargetFor(const fs::path& journal, const json* plugin) {
    if (const fs::path marked = MarkedTarget(journal); !marked.empty()) return marked;
    const std::u16string name = plugin != nullptr && plugin->value("name", json()).is_string()
                                    ? Utf16((*plugin)["name"].get<std::string>())
                                    : u"Recovered events";
    const fs::path target = FileFor(m_folder, name, u"zrs");
    std::string why;
    if (!MarkTarget(journal, target, &why)) {
      Fail(fs::relative(journal, m_folder).generic_string() + ": " + why);
      return {};
    }
    return target;
  }

  // What a marker names, when it is a plain event-data file name; else an empty path.
  fs::path MarkedTarget(const fs::path& journal) const {
    const fs::path marker = TargetMarkerOf(journal);
    std::error_code error;
    constexpr std::uintmax_t kMaxNameBytes = 1024;
    if (!fs::is_regular_file(fs::symlink_status(marker, error)) ||
        fs::file_size(marker, error) > kMaxNameBytes || error) {
      return {};
    }
    const fs::path name = PathFromUtf8(ReadAll(marker));
    if (name != name.filename() || name.extension() != ".zrs") return {};
    return m_folder / name;
  }

  // A journal whose file was made and which was removed before recording.json listed that
  // file: it is listed as when the run had not been killed.
  void ListRecoveredBeforeKill(const fs::path& journal) {
    RemoveJournal(journal);  // its -wal and -shm, if the kill came before they went
    const fs::path target = MarkedTarget(journal);
    if (target.empty() || IsListed(m_report, target.filename().string())) return;
    std::uint64_t events = 0;
    if (!CountEvents(target, &events)) {
      Fail(target.filename().string() + ": not a finished event-data file");
      return;
    }
    List(PluginWithJournal(m_report, fs::relative(journal, m_folder).generic_string()), target,
         events);
  }

  void List(json* plugin, const fs::path& target, std::uint64_t events) {
    const std::string targetName = target.filename().string();
    m_recovered["events"][targetName] = events;
    json& owner = plugin != nullptr ? *plugin : m_report;
    AddFile(owner, targetName);
    if (plugin != nullptr) plugin->erase("journal");
    AddFile(m_report, targetName);
    m_changed = true;
  }

  // Once recording.json lists their files; those of journals still there stay with them.
  void RemoveMarkers() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_folder / ".events", error)) {
      fs::path journal = entry.path();
      journal.replace_extension();
      std::error_code ignored;
      if (IsMarker(entry.path()) && !fs::exists(fs::symlink_status(journal, ignored))) {
        fs::remove(entry.path(), ignored);
      }
    }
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
      if (!fs::exists(m_folder / PathFromUtf8(plugin["journal"].get<std::string>()), error)) {
        plugin.erase("journal");
      }
    }
  }

  // A file that was finished but never moved out of the journal folder.
  static bool MoveFinishedFile(const fs::path& file, const fs::path& target,
                               std::uint64_t* events) {
    if (!CountEvents(file, events)) return false;
    std::error_code error;
    fs::rename(file, target, error);
    return !error;
  }

  void CompleteDataFiles() {
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(m_folder, error)) {
      if (entry.path().extension() == ".pbi") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      if (IsSymbolicLink(file)) {
        Fail(LinkRefusal(file));
        continue;
      }
      if (fs::is_regular_file(file, error) && fs::file_size(file, error) == 0 && !error) {
        RemoveUnwritten(file);
        continue;
      }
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

  // A data file is made empty to hold its name, and gets its header when the recording starts:
  // one still empty was never written, by a recorder ended before that, and holds nothing.
  void RemoveUnwritten(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
    if (error) return Fail(file.filename().string() + ": " + error.message());
    const std::string name = file.filename().string();
    RemoveListed(m_report, name);
    if (m_report.contains("plugins") && m_report["plugins"].is_array()) {
      for (json& plugin : m_report["plugins"]) RemoveListed(plugin, name);
    }
    m_recovered["unwritten"].push_back(name);
    m_changed = true;
  }

  void Fail(const std::string& what) {
    m_missing.push_back("cannot recover " + what);
    m_failed = true;
  }

  // False when recording.json could not be written.
  bool WriteRecoveredReport(bool wasLive) {
    if (wasLive && m_report.value("stop", json()).is_null()) {
      m_missing.push_back("the stop time is not known: each file ends at its last write");
    }
    // Its "problems" still say what went wrong while it was recorded.
    if (wasLive || m_changed || !m_report.contains("state")) m_report["state"] = kStateRecovered;
    m_recovered["at"] = KCGenTime::Now().ToIso8601();
    m_recovered["missing"] = m_missing;
    if (!m_report.contains("recovery") || !m_report["recovery"].is_array()) {
      m_report["recovery"] = json::array();
    }
    m_report["recovery"].push_back(m_recovered);
    SetQuality();
    std::string error;
    if (WriteReport(m_folder, m_report, &error)) return true;
    Fail("recording.json: " + error);
    return false;
  }

  // Worked out from what the files hold now, with what the recorder had noted; a folder none
  // of whose files can be read keeps what it said.
  void SetQuality() {
    ReadFailures untold;
    untold.Try([&] { m_report["quality"] = QualityToJson(ComputeQuality(m_folder, &untold)); });
  }

  RecoveryResult Result(bool changed) const {
    RecoveryResult result;
    result.changed = changed;
    result.failed = m_failed;
    result.missing = m_missing;
    for (const auto& [kind, counts] :
         {std::pair{"events", &result.events}, std::pair{"samples", &result.samples}}) {
      if (!m_recovered.contains(kind)) continue;
      for (const auto& [file, count] : m_recovered[kind].items()) {
        counts->emplace_back(file, count.get<std::uint64_t>());
      }
    }
    return result;
  }

  const fs::path m_folder;
  KCGenFileLock m_recoverLock;
  KCGenFileLock m_lock;
  json m_report;
  json m_recovered = json::object();
  std::vector<std::string> m_missing;
  bool m_changed = false;
  bool m_failed = false;
};

}  // namespace

RecoveryResult RecoverRecording(const fs::path& folder) { return Recovery(folder).Run(); }

}  // namespace lumplg
