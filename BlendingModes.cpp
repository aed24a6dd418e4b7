#include "BlendingModes.h"

#include <cmath>

PF_PixelFloat_HSB RGB2HSB(PF_FpShort red, PF_FpShort green, PF_FpShort blue) {
  // fmax and fmin return one of their arguments, so the comparisons below are exact.
  const float max = static_cast<float>(std::fmax(
      std::fmax(static_cast<double>(red), static_cast<double>(green)), static_cast<double>(blue)));
  const float min = static_cast<float>(std::fmin(
      std::fmin(static_cast<double>(red), static_cast<double>(green)), static_cast<double>(blue)));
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

namespace {

// Low 8 bits of the integer floor(h6), as a two's-complement conversion would leave them.
// Every float of magnitude 2^31 or more is a multiple of 256, so its low bits are 0; NaN and
// the infinities take sector 0 as well. That keeps the conversion defined for any hue.
unsigned Sector(float h6) {
  const float whole = std::floor(h6);
  if (!(std::fabs(whole) < 2147483648.0f)) return 0u;
  return static_cast<unsigned>(static_cast<A_long>(whole)) & 0xFFu;
}

}  // namespace

PF_PixelFloat HSB2RGB(const PF_PixelFloat_HSB* hsb) {
  const float s = hsb->saturation;
  const float v = hsb->brightness;
  if (s == 0.0f) return PF_PixelFloat{0.0f, v, v, v};

  const float h6 = hsb->hue * 6.0f;
  const unsigned i = Sector(h6);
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
