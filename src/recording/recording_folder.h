// The out folder of a recording. A recording gets a folder of its own: a new one, or an
// empty one that it names, never one that holds another recording's files, and holds it with
// a lock from start to end, so that `recover` and a second recording keep out.
#pragma once

#include <filesystem>
#include <string>

#include "host/general/file_lock.h"
#include "recording/export.h"

namespace lumplg {

// The lock file that marks a folder as held by a live recording.
RECORDING_EXPORT std::filesystem::path RecordingLockPath(const std::filesystem::path& folder);
// A live recording (of any process) holds the folder now.
RECORDING_EXPORT bool IsRecordingLive(const std::filesystem::path& folder);
// What to tell of a folder whose recorder died before it ended the recording: its events are
// still in journals, which only `recover` turns into event-data files.
RECORDING_EXPORT std::string NotFinishedMessage(const std::filesystem::path& folder);

class RECORDING_EXPORT RecordingFolder {
 public:
  // Makes and locks the folder named by option, or recording-YYYYmmdd-HHMMSS (with -2, -3 ...
  // when a recording of the same second has it); throws RecordingError when it cannot be made,
  // is held by another recording or holds another recording's files.
  explicit RecordingFolder(const std::string& option);
  // Removes the lock file, then releases the lock.
  ~RecordingFolder();
  RecordingFolder(const RecordingFolder&) = delete;
  RecordingFolder& operator=(const RecordingFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  KCGenFileLock m_lock;
};

// A file for a plug-in's display name in folder: made a valid name, fitted to the file system
// and free there. Nothing is made at it: the folder's lock keeps other writers out until a
// whole file is moved in, so that a kill never leaves an empty file under a final name.
RECORDING_EXPORT std::filesystem::path FileFor(const std::filesystem::path& folder,
                                               const std::u16string& name,
                                               const char16_t* extension);

// Beside an event journal, the name of the event-data file that its events go to, written
// before anything is made there and kept at least until the journal is gone: a recorder or recover
// killed in between leaves it to the next recover, which takes the same name instead of a
// second one.
RECORDING_EXPORT std::filesystem::path TargetMarkerOf(const std::filesystem::path& journal);
// Keeps target's name in the marker; false with *error (unless null) when it cannot.
RECORDING_EXPORT bool MarkTarget(const std::filesystem::path& journal,
                                 const std::filesystem::path& target, std::string* error);

// The folder holds what a recording leaves: recording.json, .zrs or .pbi files, event journals.
RECORDING_EXPORT bool HoldsRecording(const std::filesystem::path& folder);
// Throws RecordingError when output would take the place of what the recording in folder is made
// of (recording.json, a .zrs or .pbi file, an event journal), so that a mistyped output never
// replaces recorded data.
RECORDING_EXPORT void RefuseRecordingFileAsOutput(const std::filesystem::path& folder,
                                                  const std::filesystem::path& output);

}  // namespace lumplg
