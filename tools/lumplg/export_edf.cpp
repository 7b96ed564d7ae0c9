/*
 * Ends each EDF+ or BDF+ export with a CommandError.
 */
#include "export_formats.h"

namespace lumplg {

void ExportEdf(RecordingContent&, const std::filesystem::path&, bool, ReadFailures*) {
  throw CommandError("not yet");
}

}  // namespace lumplg
