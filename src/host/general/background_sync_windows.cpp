// On Windows a handle of the syncer's own would keep the name of a file that its writer removes
// taken (the removal stays pending until every handle is closed), so that a file made again
// under that name fails. The system's lazy writer is left to bring the data to the disk there.
#include "host/general/background_sync.h"

struct KCGenBackgroundSync::Watched {};

KCGenBackgroundSync::KCGenBackgroundSync(const std::filesystem::path&) {}

KCGenBackgroundSync::~KCGenBackgroundSync() = default;

std::int64_t KCGenBackgroundSync::SyncedBytes() const { return 0; }
