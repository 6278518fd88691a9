#pragma once

// Whether this build runs under AddressSanitizer, whose runtime the guard
// and the port's memory must both work with: ARRAY_EXERCISE_ASAN, and the
// runtime's interface, where it does. GCC says so by a macro, clang by a
// feature.

#if defined(__SANITIZE_ADDRESS__)
#define ARRAY_EXERCISE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARRAY_EXERCISE_ASAN 1
#endif
#endif

#if defined(ARRAY_EXERCISE_ASAN)
#include <sanitizer/asan_interface.h>
#endif
