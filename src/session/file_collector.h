// Gathers the files of a session's plug-ins into its out folder once they are closed, and
// saves what a plug-in left behind or a failed write still allows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/general/time.h"
#include "session/marker_source.h"
#include "session/session_plugins.h"

namespace lumplg {

class FileCollector {
 public:
  // plugins and observer outlive the object; eventFolder holds the event generators' files
  // while they are written.
  FileCollector(SessionPlugins& plugins, SessionObserver& observer, std::filesystem::path out,
                std::filesystem::path eventFolder)
      : m_plugins(plugins),
        m_observer(observer),
        m_out(std::move(out)),
        m_eventFolder(std::move(eventFolder)) {}

  // stop: the recording's stop instant, once it has stopped; a journal's events after it stay
  // out of the file recovered from it.
  void CollectEventFiles(const std::optional<KCGenTime>& stop);
  void CollectDataFiles();
  // The host's own markers, once their source is closed.
  void CollectMarkerFile(MarkerSource& markers, const std::optional<KCGenTime>& stop);

 private:
  // An event-data file that is finished at written unless writeError tells otherwise.
  void CollectEventFile(PluginRecord* plugin, const std::string& writeError,
                        const std::filesystem::path& written, const std::optional<KCGenTime>& stop);
  void MoveEventFile(PluginRecord* plugin, const std::filesystem::path& written);
  void RecoverJournal(PluginRecord* plugin, const std::string& whatIsKept,
                      const std::optional<KCGenTime>& stop);
  void CollectDataFile(PluginRecord* plugin, const KCPhyPhysfile& file, bool leftBehind);
  void Keep(PluginRecord* plugin, const std::filesystem::path& file);

  SessionPlugins& m_plugins;
  SessionObserver& m_observer;
  const std::filesystem::path m_out;
  const std::filesystem::path m_eventFolder;
};

}  // namespace lumplg
