// Internal to the platform: a server library, loaded the platform's way.
#pragma once

#include <string>

#include "platform/com_types.h"

namespace platform_internal {

// Any function pointer may be cast to and from this type.
using ServerExport = void (*)();

// Loads the server at path and finds its export. A server stays loaded until the process ends,
// as objects and factories it made may outlive any count we could keep. A failure says why
// the library cannot be loaded or has no such export.
HRESULT FindServerExport(const std::string& path, const char* name, ServerExport* function);

// The absolute, canonical form of a server path given in UTF-8, so that what a registration
// stores names the same file from every folder.
HRESULT CanonicalServerPath(const char* serverPath, std::string* path);

}  // namespace platform_internal
