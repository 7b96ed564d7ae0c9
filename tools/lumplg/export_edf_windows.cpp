// EDFlib is not part of the Windows build: EDF+ and BDF+ are refused there, before any file
// is made.
#include "cli_support.h"
#include "export_formats.h"

namespace lumplg {

void ExportEdf(RecordingContent&, const std::filesystem::path&, bool bdf, ReadFailures*) {
  throw CommandError(std::string(bdf ? "BDF+" : "EDF+") +
                     " export: not built for Windows (EDFlib is not part of this build)");
}

}  // namespace lumplg
