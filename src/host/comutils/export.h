// COMUTILSU_EXPORT: marks the classes that the host's COM utilities library exports. CMake defines
// ComUtilsu_EXPORTS while it builds the library.
#pragma once

#include "platform/export.h"

#if defined(ComUtilsu_EXPORTS)
#define COMUTILSU_EXPORT LUM_SYMBOL_EXPORT
#else
#define COMUTILSU_EXPORT LUM_SYMBOL_IMPORT
#endif
