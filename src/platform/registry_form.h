// Internal to the platform: a GUID in its registry form, {8CADC10B-DE5C-40FE-B841-B0795D2921D5},
// as the class registry stores it and as error texts name it.
#pragma once

#include <string>
#include <string_view>

#include "platform/com_types.h"

namespace platform_internal {

std::string RegistryForm(const GUID& guid);
// False, and *guid unchanged, for any text that is not exactly that form (upper-case digits).
bool ParseRegistryForm(std::string_view text, GUID* guid);

}  // namespace platform_internal
