// Visibility of the platform's C functions; the platform is the "ole32 + user32" of this world.
// LUM_SYMBOL_EXPORT / LUM_SYMBOL_IMPORT: how every library of the build marks what it exports,
// as seen while it is built and by its users.
#pragma once

#if defined(_WIN32)
#define LUM_SYMBOL_EXPORT __declspec(dllexport)
#define LUM_SYMBOL_IMPORT __declspec(dllimport)
#else
#define LUM_SYMBOL_EXPORT __attribute__((visibility("default")))
#define LUM_SYMBOL_IMPORT __attribute__((visibility("default")))
#endif

#if defined(Platform_EXPORTS)
#define PLATFORM_API LUM_SYMBOL_EXPORT
#else
#define PLATFORM_API LUM_SYMBOL_IMPORT
#endif
