// Integer channel levels to and from the float core. In: the 8-bit formats divide by 255 (a
// float division: with identity grading every byte comes back unchanged), 16 bits scale by
// 2^-15. Out: the product with white is truncated, not rounded; at or above white gives white,
// at or below 0 and NaN give 0.
#pragma once

#include "host/AE_Effect.h"

namespace levels {

constexpr float kWhite8 = 255.0f;
constexpr float kWhite16 = 32768.0f;

// v / 255 as a float division, done at compile time for all 256 bytes: the values are the
// quotients the division gives, and no pixel pays for a division.
struct From8Table {
  float value[256];
  constexpr From8Table() : value() {
    for (int v = 0; v < 256; ++v) value[v] = static_cast<float>(v) / kWhite8;
  }
};
inline constexpr From8Table kFrom8{};

inline float ToFloat(A_u_char v) { return kFrom8.value[v]; }
inline float ToFloat(A_u_short v) { return static_cast<float>(v) * (1.0f / kWhite16); }

template <class T>
constexpr float kWhite = sizeof(T) == 1 ? kWhite8 : kWhite16;

template <class T>
T FromFloat(float result) {
  const float v = result * kWhite<T>;
  if (!(v > 0.0f)) return 0;  // NaN too
  return v < kWhite<T> ? static_cast<T>(v) : static_cast<T>(kWhite<T>);
}

}  // namespace levels
