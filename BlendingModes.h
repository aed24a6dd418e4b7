// Hue, saturation and brightness of a float colour, for the saturation control.
// hue is a fraction of a turn (0 red, 1/3 green, 2/3 blue), saturation is
// (largest - smallest) / largest, brightness is the largest component. Components are not
// limited to 0..1 and are never clamped. Pure functions, safe on any number of threads;
// inline, as the per-pixel path calls them for every saturated pixel.
#pragma once

#include <cmath>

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

}  // namespace hsb_detail

// hue is in 0..1 inclusive for finite input; grey gives hue 0, saturation 0.
inline PF_PixelFloat_HSB RGB2HSB(PF_FpShort red, PF_FpShort green, PF_FpShort blue) {
  // Without NaNs and zeros the largest and smallest component are plain comparisons: fmax and
  // fmin return one of their arguments, and equal nonzero values have the same bits.
  if (!(red != 0.0f && green != 0.0f && blue != 0.0f && red == red && green == green &&
        blue == blue))
    return hsb_detail::RGB2HSBByLibrary(red, green, blue);
  const float max = red > green ? (red > blue ? red : blue) : (green > blue ? green : blue);
  const float min = red < green ? (red < blue ? red : blue) : (green < blue ? green : blue);
  if (max == min) return PF_PixelFloat_HSB{0.0f, 0.0f, max};

  const float delta = max - min;
  float h;
  if (max == red) {
    h = (green - blue) / delta;
    if (blue > green) h += 6.0f;
  } else if (max == green) {
    h = (blue - red) / delta + 2.0f;
  } else {
    h = (red - green) / delta + 4.0f;
  }
  return PF_PixelFloat_HSB{h / 6.0f, delta / max, max};
}

// alpha of the result is 0; the caller supplies it. The sector of the hue is the low 8 bits
// of floor(hue * 6); a hue that is not a finite number uses sector 0.
inline PF_PixelFloat HSB2RGB(const PF_PixelFloat_HSB* hsb) {
  const float s = hsb->saturation;
  const float v = hsb->brightness;
  if (s == 0.0f) return PF_PixelFloat{0.0f, v, v, v};

  const float h6 = hsb->hue * 6.0f;
  const unsigned i = hsb_detail::Sector(h6);
  const float f = h6 - static_cast<float>(i);
  const float p = (1.0f - s) * v;
  const float q = (1.0f - s * f) * v;
  const float t = (1.0f - s * (1.0f - f)) * v;
  switch (i) {
    case 0:
      return PF_PixelFloat{0.0f, v, t, p};
    case 1:
      return PF_PixelFloat{0.0f, q, v, p};
    case 2:
      return PF_PixelFloat{0.0f, p, v, t};
    case 3:
      return PF_PixelFloat{0.0f, p, q, v};
    case 4:
      return PF_PixelFloat{0.0f, t, p, v};
    default:
      return PF_PixelFloat{0.0f, v, p, q};  // 5, and 6 for a hue of exactly 1
  }
}
