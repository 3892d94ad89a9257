// Symbol visibility of the public interface. Everything not marked VEXA6_API
// stays inside the shared library.
#pragma once

#if defined(VEXA6_STATIC)
#define VEXA6_API
#else
#define VEXA6_API __attribute__((visibility("default")))
#endif
