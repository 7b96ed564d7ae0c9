#include "recording/recording_folder.h"

#include <ctime>
#include <system_error>

#include "host/general/durable_file.h"
#include "host/general/file_utils.h"
#include "host/general/process_environment.h"
#include "recording/recording_error.h"
#include "recording/text_format.h"

namespace lumplg {
namespace {

namespace fs = std::filesystem;

std::string DefaultName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!KCGenProcessEnvironment::LocalTime(now, &local))
    throw RecordingError("the local time is unknown");
  char name[64];
  std::strftime(name, sizeof name, "recording-%Y%m%d-%H%M%S", &local);
  return name;
}

// Making the folder is what claims the name, so two recordings of one second never share one.
fs::path MakeDefaultFolder() {
  const fs::path base = fs::absolute(DefaultName());
  for (int number = 1; number < 1000; ++number) {
    fs::path candidate = base;
    if (number > 1) candidate += "-" + std::to_string(number);
    std::error_code error;
    if (fs::create_directory(candidate, error)) return candidate;
    if (error) {
      throw RecordingError("cannot make the out folder " + candidate.string() + ": " +
                           error.message());
    }
  }
  throw RecordingError("cannot find a free name for the out folder beside " + base.string());
}

fs::path MakeNamedFolder(const std::string& option) {
  const fs::path folder = fs::absolute(PathFromUtf8(option));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder)) {
    throw RecordingError("cannot make the out folder " + folder.string() +
                         (error ? ": " + error.message() : ""));
  }
  return folder;
}

bool IsRecordingFile(const fs::path& path) {
  const fs::path name = path.filename();
  return name == "recording.json" || name == ".events" || path.extension() == ".zrs" ||
         path.extension() == ".pbi";
}

}  // namespace

fs::path RecordingLockPath(const fs::path& folder) { return folder / ".recording.lock"; }

bool IsRecordingLive(const fs::path& folder) {
  return KCGenFileLock::IsHeld(RecordingLockPath(folder));
}

std::string NotFinishedMessage(const fs::path& folder) {
  return folder.string() + " was not finished (the recorder stopped); run lumplg recover " +
         folder.string();
}

fs::path FileFor(const fs::path& folder, const std::u16string& name, const char16_t* extension) {
  const std::u16string safe = KCGenFileUtils::FitFileName(
      KCGenFileUtils::AddNameExtension(KCGenFileUtils::MakeFileNameCorrect(name, u'_'), extension));
  return fs::path(
      KCGenFileUtils::FreeFileName(KCGenFileUtils::MakeNamePath(folder.u16string(), safe)));
}

fs::path TargetMarkerOf(const fs::path& journal) {
  fs::path marker = journal;
  marker += ".target";
  return marker;
}

bool MarkTarget(const fs::path& journal, const fs::path& target, std::string* error) {
  const std::u8string name = target.filename().u8string();
  return KCGenDurableFile::Replace(TargetMarkerOf(journal), std::string(name.begin(), name.end()),
                                   error);
}

bool HoldsRecording(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (IsRecordingFile(entry.path())) return true;
  }
  return false;
}

void RefuseRecordingFileAsOutput(const fs::path& folder, const fs::path& output) {
  std::error_code error;
  const fs::path parent = output.has_parent_path() ? output.parent_path() : fs::path(".");
  const bool ofRecording = IsRecordingFile(output) && fs::equivalent(parent, folder, error);
  if (ofRecording || fs::equivalent(parent, folder / ".events", error)) {
    throw RecordingError(output.string() + " would stand among the files of the recording in " +
                         folder.string() + "; name another output");
  }
}

RecordingFolder::RecordingFolder(const std::string& option)
    : m_path(option.empty() ? MakeDefaultFolder() : MakeNamedFolder(option)) {
  // Locked first and looked into after, so that of two recordings racing for one folder the
  // second finds the lock or the first one's files.
  if (!m_lock.Acquire(RecordingLockPath(m_path))) {
    throw RecordingError(IsRecordingLive(m_path)
                             ? m_path.string() + " is in use by another recording"
                             : "cannot write into the out folder " + m_path.string());
  }
  if (HoldsRecording(m_path)) {
    std::error_code ignored;
    fs::remove(RecordingLockPath(m_path), ignored);
    throw RecordingError(m_path.string() +
                         " holds another recording's files; record into a new or empty folder");
  }
}

RecordingFolder::~RecordingFolder() {
  std::error_code ignored;
  fs::remove(RecordingLockPath(m_path), ignored);
}

}  // namespace lumplg
