// RECORDING_EXPORT: marks what the recording folder library exports.
// CMake defines Recording_EXPORTS while it builds the library.
#pragma once

#include "platform/export.h"

#if defined(Recording_EXPORTS)
#define RECORDING_EXPORT LUM_SYMBOL_EXPORT
#else
#define RECORDING_EXPORT LUM_SYMBOL_IMPORT
#endif
