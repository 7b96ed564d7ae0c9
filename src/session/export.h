// SESSION_EXPORT: marks what the recording session library exports.
// CMake defines Session_EXPORTS while it builds the library.
#pragma once

#include "platform/export.h"

#if defined(Session_EXPORTS)
#define SESSION_EXPORT LUM_SYMBOL_EXPORT
#else
#define SESSION_EXPORT LUM_SYMBOL_IMPORT
#endif
