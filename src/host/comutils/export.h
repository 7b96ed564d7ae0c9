// COMUTILSU_EXPORT: marks the classes that the host's COM utilities library exports. CMake defines ComUtilsu_EXPORTS
// while it builds the library.
#pragma once

#if defined(_WIN32)
#if defined(ComUtilsu_EXPORTS)
#define COMUTILSU_EXPORT __declspec(dllexport)
#else
#define COMUTILSU_EXPORT __declspec(dllimport)
#endif
#else
#define COMUTILSU_EXPORT __attribute__((visibility("default")))
#endif
