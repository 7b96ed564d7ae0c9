// GENERALU_EXPORT: marks the classes that the host's general library exports. CMake defines Generalu_EXPORTS
// while it builds the library.
#pragma once

#if defined(_WIN32)
#if defined(Generalu_EXPORTS)
#define GENERALU_EXPORT __declspec(dllexport)
#else
#define GENERALU_EXPORT __declspec(dllimport)
#endif
#else
#define GENERALU_EXPORT __attribute__((visibility("default")))
#endif
