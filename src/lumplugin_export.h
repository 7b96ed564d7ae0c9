// LUMPLUGIN_EXPORT: marks the classes that the plug-in layer exports. CMake defines
// LUMPlugin_EXPORTS while it builds the library.
#pragma once

#include "platform/export.h"

#if defined(LUMPlugin_EXPORTS)
#define LUMPLUGIN_EXPORT LUM_SYMBOL_EXPORT
#else
#define LUMPLUGIN_EXPORT LUM_SYMBOL_IMPORT
#endif
