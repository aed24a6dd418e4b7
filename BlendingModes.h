// Hue, saturation and brightness of a float colour, for the saturation control.
// hue is a fraction of a turn (0 red, 1/3 green, 2/3 blue), saturation is
// (largest - smallest) / largest, brightness is the largest component. Components are not
// limited to 0..1 and are never clamped. Pure functions, safe on any number of threads;
// always inlined, as the per-pixel path calls them for every saturated pixel. The attribute is
// the compiler's own (GCC and Clang, the compilers of the build), so that this file, which the
// effect includes, includes nothing of the effect.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "host/AE_Effect.h"

struct PF_PixelFloat_HSB {
  PF_FpShort hue;
  PF_FpShort saturation;
  PF_FpShort brightness;
};

namespace hsb_detail {

// RGB2HSB as written first, with the C library's fmax and fmin on the values widened to
// double. Only they settle which input is the largest (smallest) where two are equal zeros
// of different signs or a NaN is present, so the inline RGB2HSB leaves those cases to it.
PF_PixelFloat_HSB RGB2HSBByLibrary(PF_FpShort red, PF_FpShort green, PF_FpShort blue);

// Low 8 bits of the integer floor(h6), as a two's-complement conversion would leave them.
// Every float of magnitude 2^31 or more is a multiple of 256, so its low bits are 0; NaN and
// the infinities take sector 0 as well. That keeps the conversion defined for any hue. Below
// 2^31 the floor is the truncation, less one where that rounded up.
inline unsigned Sector(float h6) {
  if (!(std::fabs(h6) < 2147483648.0f)) return 0u;
  A_long whole = static_cast<A_long>(h6);
  if (static_cast<float>(whole) > h6) --whole;
  return static_cast<unsigned>(whole) & 0xFFu;
}

// Neither NaN nor -0.
inline bool Ordinary(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return v == v && bits != 0x80000000u;
}

// Without NaNs these are the largest and smallest of two values, and compile to single
// instructions instead of jumps.
inline float Larger(float a, float b) { return a > b ? a : b; }
inline float Smaller(float a, float b) { return a < b ? a : b; }

}  // namespace hsb_detail

// hue is in 0..1 inclusive for finite input; grey gives hue 0, saturation 0.
[[gnu::always_inline]] inline PF_PixelFloat_HSB RGB2HSB(PF_FpShort red, PF_FpShort green,
                                                        PF_FpShort blue) {
  // Without NaNs and -0 the largest and smallest component are plain comparisons: fmax and
  // fmin return one of their arguments, and equal values other than zeros of both signs have
  // the same bits. With +0 among the channels no difference below is -0 either, so the red
  // formula's added 0 changes nothing.
  if (!(hsb_detail::Ordinary(red) && hsb_detail::Ordinary(green) && hsb_detail::Ordinary(blue)))
    return hsb_detail::RGB2HSBByLibrary(red, green, blue);
  const float max = hsb_detail::Larger(hsb_detail::Larger(red, green), blue);
  const float min = hsb_detail::Smaller(hsb_detail::Smaller(red, green), blue);
  if (max == min) return PF_PixelFloat_HSB{0.0f, 0.0f, max};

  // The sector formula is indexed, not jumped to: which channel is largest changes from pixel
  // to pixel. Red (0) when red is largest, else green (1) when green is, else blue (2). The
  // red formula adds 6 only when blue exceeds green and nothing otherwise (not even 0, which
  // would turn a -0 into +0).
  // What each formula adds: red 0 or 6, green 2, blue 4. Adding 0 leaves q as it is: a red q
  // that is not wrapped is not negative (blue does not exceed green), so it is no -0.
  static constexpr float kAdd[4] = {0.0f, 2.0f, 4.0f, 6.0f};
  const float delta = max - min;
  // Arithmetic on the comparisons, which the compiler would otherwise turn back into jumps.
  const unsigned isRed = max == red, isGreen = max == green, wraps = blue > green;
  const unsigned formula = (1u - isRed) * (2u - isGreen);
  const float numerators[3] = {green - blue, blue - red, red - green};
  const float q = numerators[formula] / delta;
  const float h = q + kAdd[formula | (3u * (isRed & wraps))];
  return PF_PixelFloat_HSB{h / 6.0f, delta / max, max};
}

namespace hsb_detail {

// Which of v, p, q, t (0 to 3) each of red, green and blue takes in sectors 0 to 4, and in
// every other sector (row 5).
inline constexpr unsigned char kSectorRows[6][3] = {{0, 3, 1}, {2, 0, 1}, {1, 0, 3},
                                                    {1, 2, 0}, {3, 1, 0}, {0, 1, 2}};

}  // namespace hsb_detail

// alpha of the result is 0; the caller supplies it. The sector of the hue is the low 8 bits
// of floor(hue * 6); a hue that is not a finite number uses sector 0.
[[gnu::always_inline]] inline PF_PixelFloat HSB2RGB(const PF_PixelFloat_HSB* hsb) {
  const float s = hsb->saturation;
  const float v = hsb->brightness;
  if (s == 0.0f) return PF_PixelFloat{0.0f, v, v, v};

  const float h6 = hsb->hue * 6.0f;
  unsigned i;
  float f;
  if (h6 >= 0.0f && h6 < 256.0f) {
    // The hues RGB2HSB gives: the floor is the truncation, and its low 8 bits are itself.
    const A_long whole = static_cast<A_long>(h6);
    i = static_cast<unsigned>(whole);
    f = h6 - static_cast<float>(whole);
  } else {
    i = hsb_detail::Sector(h6);
    f = h6 - static_cast<float>(i);
  }
  // Indexed rather than switched: the sector changes from pixel to pixel.
  const float values[4] = {v, (1.0f - s) * v, (1.0f - s * f) * v, (1.0f - s * (1.0f - f)) * v};
  const unsigned char* row = hsb_detail::kSectorRows[i < 5u ? i : 5u];
  return PF_PixelFloat{0.0f, values[row[0]], values[row[1]], values[row[2]]};
}
