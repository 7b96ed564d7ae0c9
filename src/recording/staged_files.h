// The files of one export, each written beside its place and all moved there together at the
// end, so that a failed export never leaves a half file that looks whole, and synced, so that a
// power cut leaves the old content or the new.
#pragma once

#include <filesystem>
#include <ostream>
#include <utility>
#include <vector>

#include "recording/export.h"

namespace lumplg {

class RECORDING_EXPORT StagedFiles {
 public:
  // What to do with a target's folder that does not exist yet.
  enum class MissingFolders {
    kMake,    // make it (and the folders above it), removed again on failure
    kRefuse,  // refuse the target: a mistyped folder is told rather than made
  };

  explicit StagedFiles(MissingFolders missing) : m_missing(missing) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  // What was not moved into place is removed, and so are the folders that Stage made.
  ~StagedFiles();

  // The side file to write for target, in target's folder; throws RecordingError when that
  // folder cannot be made or is refused.
  std::filesystem::path Stage(const std::filesystem::path& target);
  // A new, empty side folder for target, which must not exist: what is written into it
  // appears at target whole or not at all. Throws RecordingError when it cannot be made.
  std::filesystem::path StageFolder(const std::filesystem::path& target);
  // Syncs and renames every side file over its target, then every side folder; throws
  // RecordingError ("cannot write ...") at the first that fails.
  void Commit();

 private:
  using Staged = std::pair<std::filesystem::path, std::filesystem::path>;  // side, target

  void PrepareFolderOf(const std::filesystem::path& target);

  MissingFolders m_missing;
  std::vector<Staged> m_files;
  std::vector<Staged> m_folders;
  std::vector<std::filesystem::path> m_madeFolders;  // outermost first
};

// Throws RecordingError naming file when out failed, for example on a full disk.
RECORDING_EXPORT void CheckWritten(const std::ostream& out, const std::filesystem::path& file);

}  // namespace lumplg
