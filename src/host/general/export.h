// GENERALU_EXPORT: marks the classes that the host's general library exports. CMake defines
// Generalu_EXPORTS while it builds the library.
#pragma once

#include "platform/export.h"

#if defined(Generalu_EXPORTS)
#define GENERALU_EXPORT LUM_SYMBOL_EXPORT
#else
#define GENERALU_EXPORT LUM_SYMBOL_IMPORT
#endif
