// KCGenDurableFile: files that survive a crash or a power cut whole: written beside their
// place, synced, renamed over it and the folder synced, so that a reader finds the old
// content or the new, never a part.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenDurableFile {
 public:
  KCGenDurableFile() = delete;

  // Replaces the file at path with content; false with *error "<path>: <reason>" when any
  // step failed, and then the file at path is as it was.
  static bool Replace(const std::filesystem::path& path, std::string_view content,
                      std::string* error);
  // Makes the entries of a folder (new, renamed, removed) survive a power cut.
  static bool SyncFolder(const std::filesystem::path& folder, std::string* error);
  // Makes a file's content survive a power cut.
  static bool SyncFile(const std::filesystem::path& file, std::string* error);
};
