/*
 * Ends each XDF export with a CommandError before anything is written.
 */
#include "export_formats.h"

namespace lumplg {

void ExportXdf(RecordingContent&, const std::filesystem::path&, ReadFailures*) {
  throw CommandError("not yet");
}

}  // namespace lumplg
