// Internal to the host's general library on Windows: the system's text for an error code.
#pragma once

#include <windows.h>

#include <string>

namespace generalu_internal {

std::string SystemErrorText(DWORD error);

}  // namespace generalu_internal
