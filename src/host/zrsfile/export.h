// ZRSFILEU_EXPORT: marks the classes that the host's event-data file library exports. CMake defines
// ZRSFileu_EXPORTS while it builds the library.
#pragma once

#include "platform/export.h"

#if defined(ZRSFileu_EXPORTS)
#define ZRSFILEU_EXPORT LUM_SYMBOL_EXPORT
#else
#define ZRSFILEU_EXPORT LUM_SYMBOL_IMPORT
#endif
