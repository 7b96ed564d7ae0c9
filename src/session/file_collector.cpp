#include "session/file_collector.h"

#include "host/zrsfile/zrs_journal.h"
#include "recording/recording_folder.h"
#include "recording/text_format.h"

namespace lumplg {

namespace fs = std::filesystem;

namespace {

// The mark last: while the journal is there, it names the file the journal's events are in.
void RemoveJournal(const fs::path& journal) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = journal;
    file += suffix;
    fs::remove(file, ignored);
  }
  fs::remove(TargetMarkerOf(journal), ignored);
}

}  // namespace

void FileCollector::CollectEventFiles(const std::optional<KCGenTime>& stop) {
  for (std::size_t i = 0; i < m_plugins.events.size(); ++i) {
    EventPlugin& plugin = m_plugins.events[i];
    plugin.events = m_plugins.eventThreads[i]->GetEventCount();
    plugin.refusedReplies = m_plugins.eventThreads[i]->GetRefusedReplies();
    if (plugin.caller->IsAbandoned()) {
      // Its thread may still hold the journal: a copy is made from what it committed.
      RecoverJournal(&plugin.record, "its events up to its last mapping pass are saved", stop);
      m_plugins.eventThreads[i].release();  // still in use by the thread that was left behind
      continue;
    }
    KACPlgExternalEventGeneratorThread* thread = m_plugins.eventThreads[i].get();
    CollectEventFile(&plugin.record, Utf8(thread->GetWriteError()), thread->GetPathZrs(), stop);
    // The plug-in's last share goes on its own thread, and may hang there too.
    m_plugins.CallOn<bool>(&plugin, "release", [thread = m_plugins.eventThreads[i].release()] {
      delete thread;
      return true;
    });
  }
  std::error_code ignored;
  fs::remove(m_eventFolder, ignored);  // only when nothing was left in it
}

void FileCollector::CollectMarkerFile(MarkerSource& markers, const std::optional<KCGenTime>& stop) {
  markers.Complete();
  CollectEventFile(&markers.Record(), markers.WriteError(), markers.Path(), stop);
}

void FileCollector::CollectEventFile(PluginRecord* plugin, const std::string& writeError,
                                     const fs::path& written,
                                     const std::optional<KCGenTime>& stop) {
  if (writeError.empty()) {
    MoveEventFile(plugin, written);
    return;
  }
  plugin->problems.push_back("events: " + writeError);
  RecoverJournal(plugin, "its events that reached the journal are saved", stop);
}

void FileCollector::MoveEventFile(PluginRecord* plugin, const fs::path& written) {
  std::error_code error;
  if (written.empty() || !fs::is_regular_file(written, error)) {
    plugin->problems.push_back("no event-data file was written");
    return;
  }
  const fs::path target = FileFor(m_out, plugin->info.GetDisplayName(), u"zrs");
  fs::rename(written, target, error);
  if (error) {
    plugin->problems.push_back("cannot move " + written.string() + " to " + target.string() + ": " +
                               error.message() + "; it stays where it is");
    Keep(plugin, written);
    return;
  }
  plugin->journal.clear();
  Keep(plugin, target);
}

void FileCollector::RecoverJournal(PluginRecord* plugin, const std::string& whatIsKept,
                                   const std::optional<KCGenTime>& stop) {
  std::error_code error;
  if (plugin->journal.empty() || !fs::is_regular_file(plugin->journal, error)) {
    plugin->problems.push_back("its events are lost: no journal was written");
    return;
  }
  const fs::path target = FileFor(m_out, plugin->info.GetDisplayName(), u"zrs");
  // Without the mark a kill before the journal is gone only risks a copy: the events go on.
  MarkTarget(plugin->journal, target, nullptr);
  std::uint64_t events = 0;
  std::u16string why;
  if (!KCZRSZrsJournal::Recover(plugin->journal.u16string(), target.u16string(), &events, &why,
                                stop)) {
    plugin->problems.push_back("its events stay in the journal " + plugin->journal.string() + " (" +
                               Utf8(why) + "); run 'lumplg recover " + m_out.string() +
                               "' once it can be written");
    return;
  }
  plugin->problems.push_back(whatIsKept + " (" + std::to_string(events) + ")");
  Keep(plugin, target);
  RemoveJournal(plugin->journal);
  plugin->journal.clear();
}

void FileCollector::CollectDataFiles() {
  for (DataPlugin& plugin : m_plugins.data) {
    plugin.record.files.clear();  // listed as named while recording; now as they are
    const bool leftBehind = plugin.caller->IsAbandoned();
    if (leftBehind && plugin.made) plugin.controller->GiveUpFiles(plugin.record.info.GetClsid());
    for (const auto& file : plugin.files) CollectDataFile(&plugin.record, *file, leftBehind);
  }
}

void FileCollector::CollectDataFile(PluginRecord* plugin, const KCPhyPhysfile& file,
                                    bool leftBehind) {
  const fs::path& path = file.GetPath();
  if (leftBehind) {
    // Saved if its Start readied it, else its samples are flushed at every fetch and only the
    // header is left to finish.
    std::int64_t samples = 0;
    std::u16string why;
    if (!KCPhyPhysfile::CompleteUnsaved(path, &samples, &why)) {
      // Not listed: no reader could open it (a plug-in left behind before its Start readied
      // the file leaves its reserved name only).
      plugin->problems.push_back(path.filename().string() + ": " + Utf8(why));
      return;
    }
  }
  const std::string writeError = Utf8(file.GetWriteError());
  if (!writeError.empty()) plugin->problems.push_back(writeError);
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    Keep(plugin, path);
  } else {
    plugin->problems.push_back(path.filename().string() + " was not made");
  }
}

void FileCollector::Keep(PluginRecord* plugin, const fs::path& file) {
  plugin->files.push_back(file);
  m_observer.OnFile(file);
}

}  // namespace lumplg
