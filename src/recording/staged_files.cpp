/*
 * Writes exports under side names and renames them into place once they are complete. Stage and
 * StageFolder hand out the side paths and record them; the caller writes and closes its files,
 * then calls Commit, which syncs and renames. Each entry leaves its list once it is in place, so
 * the destructor removes just what remains, whether Commit failed halfway or was never called.
 */
#include "recording/staged_files.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "host/general/durable_file.h"
#include "host/general/process_environment.h"
#include "recording/recording_error.h"
#include "recording/text_format.h"

namespace lumplg {

namespace fs = std::filesystem;

namespace {

// Hidden and named by the process, so that two exports to one place never share a side file.
fs::path SidePath(const fs::path& target) {
  // Put together as paths: a name through std::string would not come back the same on Windows.
  fs::path side = target.parent_path() / ".";
  // Appended with += rather than /, so the dot becomes part of the name: out/a.csv in process 42
  // gives out/.a.csv.42.partial.
  side += target.filename();
  side += "." + std::to_string(KCGenProcessEnvironment::ProcessId()) + ".partial";
  return side;
}

// A bare file name has an empty parent path, which stands for the current folder.
fs::path FolderOf(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

void ThrowUnlessSynced(bool synced, const std::string& error) {
  if (!synced) throw RecordingError("cannot write " + error);
}

void SyncFolders(std::vector<fs::path> folders) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const fs::path& folder : folders) {
    std::string error;
    ThrowUnlessSynced(KCGenDurableFile::SyncFolder(folder, &error), error);
  }
}

}  // namespace

StagedFiles::~StagedFiles() {
  std::error_code ignored;
  for (const auto& [side, target] : m_files) fs::remove(side, ignored);
  for (const auto& [side, target] : m_folders) fs::remove_all(side, ignored);
  // Only folders left empty go: another writer may have put something there meanwhile.
  for (auto folder = m_madeFolders.rbegin(); folder != m_madeFolders.rend(); ++folder) {
    fs::remove(*folder, ignored);
  }
}

fs::path StagedFiles::Stage(const fs::path& target) {
  PrepareFolderOf(target);
  const fs::path side = SidePath(target);
  m_files.emplace_back(side, target);
  return side;
}

fs::path StagedFiles::StageFolder(const fs::path& target) {
  PrepareFolderOf(target);
  const fs::path side = SidePath(target);
  std::error_code error;
  // An existing folder makes this return false without an error; it is refused as well, because
  // its old content would end up at the target.
  if (!fs::create_directory(side, error)) {
    throw RecordingError("cannot make " + side.string() + (error ? ": " + error.message() : ""));
  }
  // Recorded only once made, so that the destructor never removes a folder that was already there.
  m_folders.emplace_back(side, target);
  return side;
}

void StagedFiles::PrepareFolderOf(const fs::path& target) {
  std::error_code error;
  if (m_missing == MissingFolders::kRefuse) {
    if (!fs::is_directory(FolderOf(target), error)) {
      throw RecordingError("cannot write " + target.string() + ": there is no folder " +
                           FolderOf(target).string());
    }
    return;
  }
  std::vector<fs::path> missing;
  // Climbs until a folder exists: for a/b/c/x.csv with only a present, missing becomes a/b, a/b/c,
  // the order in which they can be made.
  for (fs::path folder = target.parent_path(); !folder.empty() && !fs::exists(folder, error);
       folder = folder.parent_path()) {
    missing.insert(missing.begin(), folder);
  }
  for (const fs::path& folder : missing) {
    // False without an error means that the folder has appeared since the check above, which is
    // fine.
    if (!fs::create_directory(folder, error) && error) {
      throw RecordingError("cannot make " + folder.string() + ": " + error.message());
    }
    m_madeFolders.push_back(folder);
  }
}

void StagedFiles::Commit() {
  std::vector<fs::path> changed;
  // A new folder is an entry in its parent, so the parent is what needs syncing.
  for (const fs::path& folder : m_madeFolders) changed.push_back(FolderOf(folder));
  for (auto file = m_files.begin(); file != m_files.end(); file = m_files.erase(file)) {
    std::string error;
    // The content must be on disk before the rename, or a power cut could leave the target's name
    // on an incomplete file.
    ThrowUnlessSynced(KCGenDurableFile::SyncFile(file->first, &error), error);
    std::error_code renamed;
    fs::rename(file->first, file->second, renamed);
    if (renamed) {
      throw RecordingError("cannot write " + file->second.string() + ": " + renamed.message());
    }
    changed.push_back(FolderOf(file->second));
  }
  // Before the side folders move: some of these folders lie inside them.
  SyncFolders(changed);
  changed.clear();
  for (auto folder = m_folders.begin(); folder != m_folders.end();
       folder = m_folders.erase(folder)) {
    std::error_code renamed;
    fs::rename(folder->first, folder->second, renamed);
    if (renamed) {
      throw RecordingError("cannot write " + folder->second.string() + ": " + renamed.message());
    }
    changed.push_back(FolderOf(folder->second));
  }
  // Everything is in place now, so the destructor must leave these folders alone even if the last
  // sync throws.
  m_madeFolders.clear();
  SyncFolders(changed);
}

// Flush or close out first, as text still in its buffer has not had the chance to fail.
void CheckWritten(const std::ostream& out, const fs::path& file) {
  // The streams keep no reason of their own; errno holds the system's.
  if (!out) {
    throw RecordingError("cannot write " + file.string() +
                         (errno != 0 ? ": " + std::generic_category().message(errno) : ""));
  }
}

}  // namespace lumplg
