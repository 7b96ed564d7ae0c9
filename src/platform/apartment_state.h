// Internal to the platform: whether the calling thread has COM.
#pragma once

namespace platform_internal {

bool ComInitializedOnThisThread();

}  // namespace platform_internal
