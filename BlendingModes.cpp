/*
 * Finds hue, saturation and brightness for the colours RGB2HSB hands over, those with a NaN or -0
 * channel.
 */
#include "BlendingModes.h"

#include <cmath>

namespace hsb_detail {

PF_PixelFloat_HSB RGB2HSBByLibrary(PF_FpShort red, PF_FpShort green, PF_FpShort blue) {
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
    // With blue above green the quotient is negative, so a whole turn of 6 is added: (1, 0, 0.5)
    // gives -0.5, then 5.5, hue 0.917.
    if (blue > green) h += 6.0f;
  } else if (max == green) {
    h = (blue - red) / delta + 2.0f;
  } else {
    h = (red - green) / delta + 4.0f;
  }
  return PF_PixelFloat_HSB{h / 6.0f, delta / max, max};
}

}  // namespace hsb_detail
