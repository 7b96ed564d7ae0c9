// Visibility of the platform's C functions; the platform is the "ole32 + user32" of this world.
#pragma once

#if defined(_WIN32)
#define PLATFORM_API
#else
#define PLATFORM_API __attribute__((visibility("default")))
#endif
