// PHYSFILEU_EXPORT: marks the classes that the host's physiological-data file library exports.
// CMake defines Physfileu_EXPORTS while it builds the library.
#pragma once

#include "platform/export.h"

#if defined(Physfileu_EXPORTS)
#define PHYSFILEU_EXPORT LUM_SYMBOL_EXPORT
#else
#define PHYSFILEU_EXPORT LUM_SYMBOL_IMPORT
#endif
