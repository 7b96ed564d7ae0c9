// ZRSFILEU_EXPORT: marks the classes that the host's event-data file library exports. CMake defines
// ZRSFileu_EXPORTS while it builds the library.
#pragma once

#if defined(_WIN32)
#if defined(ZRSFileu_EXPORTS)
#define ZRSFILEU_EXPORT __declspec(dllexport)
#else
#define ZRSFILEU_EXPORT __declspec(dllimport)
#endif
#else
#define ZRSFILEU_EXPORT __attribute__((visibility("default")))
#endif
