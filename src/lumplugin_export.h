// LUMPLUGIN_EXPORT: marks the classes that the plug-in layer exports. CMake defines LUMPlugin_EXPORTS
// while it builds the library.
#pragma once

#if defined(_WIN32)
#if defined(LUMPlugin_EXPORTS)
#define LUMPLUGIN_EXPORT __declspec(dllexport)
#else
#define LUMPLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define LUMPLUGIN_EXPORT __attribute__((visibility("default")))
#endif
