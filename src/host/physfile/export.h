// PHYSFILEU_EXPORT: marks the classes that the host's physiological-data file library exports. CMake defines Physfileu_EXPORTS
// while it builds the library.
#pragma once

#if defined(_WIN32)
#if defined(Physfileu_EXPORTS)
#define PHYSFILEU_EXPORT __declspec(dllexport)
#else
#define PHYSFILEU_EXPORT __declspec(dllimport)
#endif
#else
#define PHYSFILEU_EXPORT __attribute__((visibility("default")))
#endif
