// Functions of the per-pixel path that must be inlined into the pixel functions: the host calls
// those once per pixel, so a call inside them costs as much as the work it does.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define OVALITH_INLINE __attribute__((always_inline)) inline
#else
#define OVALITH_INLINE inline
#endif
