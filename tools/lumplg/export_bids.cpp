/*
 * Ends each BIDS export with a CommandError before anything is written.
 */
#include "export_formats.h"

namespace lumplg {

void ExportBids(RecordingContent&, const std::filesystem::path&, const BidsEntities&,
                ReadFailures*) {
  throw CommandError("not yet");
}

}  // namespace lumplg
