// KCGenFileUtils: names of files and folders. Paths are 16-bit strings.
#pragma once

#include <string>

#include "host/general/export.h"

class GENERALU_EXPORT KCGenFileUtils {
 public:
  KCGenFileUtils() = delete;

  // folder + separator + name; the name alone when the folder is empty.
  static std::u16string MakeNamePath(const std::u16string& folder, const std::u16string& name);
  // path + "." + extension (a leading dot of the extension is not doubled).
  static std::u16string AddNameExtension(const std::u16string& path,
                                         const std::u16string& extension);
  // Replaces / \ : * ? " < > |, control characters and unpaired surrogates by replacement
  // ('_' when replacement is itself one of them); a name of dots only
  // ("." or "..") and an empty name become replacement characters, so the result always
  // names an entry inside its folder.
  static std::u16string MakeFileNameCorrect(const std::u16string& name, char16_t replacement);
  // The candidate when no file has that name, else the candidate with " (2)", " (3)" ...
  // before the extension. The name is reserved by creating an empty file, so two callers
  // never get the same one. The other arguments are kept for the host's callers (false, a
  // null text and 1). A folder that cannot hold the file yields the candidate unreserved.
  static std::u16string MakeFileName(const std::u16string& candidate, bool withText,
                                     const char16_t* text, int number);
  // The name that MakeFileName would give, without making anything there: for a caller that
  // keeps other writers out of the folder (a lock) and moves a whole file in, so that no empty
  // file ever stands at the name. A dangling symbolic link takes its name too.
  static std::u16string FreeFileName(const std::u16string& candidate);
  // Shortens a file name (stem + "." + extension) so that it, with the longest numbering that
  // MakeFileName may add (" (10000)"), takes at most 255 bytes of UTF-8, the limit of a name
  // on the usual file systems. The stem is cut at its end, between whole characters (a
  // surrogate pair stays whole); the extension is kept, unless it alone leaves no room, and
  // is then cut with the stem. A name that fits is returned as it is.
  static std::u16string FitFileName(const std::u16string& name);
  // A file exists there; with directoriesToo, a folder counts as well.
  static bool FileExists(const std::u16string& path, bool directoriesToo);
  static bool DirectoryExists(const std::u16string& folder);
  // Makes the folder and its missing parents; true when it exists afterwards.
  static bool Create_Directory(const std::u16string& folder);
};
