// Visibility of the platform's C functions; the platform is the "ole32 + user32" of this world.
#pragma once

#if defined(_WIN32)
#if defined(Platform_EXPORTS)
#define PLATFORM_API __declspec(dllexport)
#else
#define PLATFORM_API __declspec(dllimport)
#endif
#else
#define PLATFORM_API __attribute__((visibility("default")))
#endif
