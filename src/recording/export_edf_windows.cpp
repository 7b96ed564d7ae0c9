// EDFlib is not part of the Windows build: EDF+ and BDF+ are refused there, before any file
// is made.
#include "recording/export_formats.h"
#include "recording/recording_error.h"
#include "recording/text_format.h"

namespace lumplg {

void ExportEdf(RecordingContent&, const std::filesystem::path&, bool bdf, ReadFailures*) {
  throw RecordingError(std::string(bdf ? "BDF+" : "EDF+") +
                       " export: not built for Windows (EDFlib is not part of this build)");
}

}  // namespace lumplg
