// The window mask: how much of the inside correction applies at a pixel. m is 0 inside the
// inner shape, rises across the feather band by the falloff curve and is 1 on and outside the
// outer shape; the inside weight w is 1 - m, or m when inverted. Reads only the record and the
// pixel's position, never its colour; pure, safe on any number of threads.
//
// Edge rule: w is in 0..1 for every record, also one built from negative, NaN, infinite, zero
// or huge sizes or scale factors (a position the window test cannot decide counts as outside,
// band values are held to 0..1).
#pragma once

#include <cmath>

#include "effect/Inline.h"
#include "effect/Ovalith.h"
#include "effect/VignetteInfo.h"
#include "host/AE_Effect.h"

// The falloff curve chosen by info->falloff, at t in the feather band (0 inner, 1 outer edge),
// in double with the C library's pow. Values outside the popup's choices are Linear. Gamma 2.2
// and Gaussian take a t below 0 as 0.
double alphaFunct(const VignetteInfo* info, double t);

// The mask value m at band position t as the mask takes it: alphaFunct(t) rounded to float,
// a value that is not a finite number settled to an edge (+inf and NaN to 1, -inf to 0), and
// the value held to 0..1.
// With info->fastCurves the powers of the curves come from exactpow where that gives the
// same m.
float FalloffMask(const VignetteInfo* info, double t);

namespace mask_detail {

struct WindowPoint {
  float u, v;
};

OVALITH_INLINE WindowPoint MapToWindow(const VignetteInfo* info, A_long x, A_long y) {
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const float(&m)[3][3] = info->toWindow;
  return WindowPoint{(m[0][0] * fx + m[0][1] * fy) + m[0][2],
                     (m[1][0] * fx + m[1][1] * fy) + m[1][2]};
}

// For sound windows the band values are finite. A band too thin for float (inner and outer
// radius rounding to the same value), a subnormal feather or a NaN geometry give infinities
// or NaN instead: +inf and NaN count as on the outer edge, -inf as on the inner one.
// Sound windows keep band values within 0..1 but for roundings (a t a few millionths below 0
// next to the inner ellipse, or above 1 next to the outer one); windows of no sound size (an
// overflowing square, a feather wider than the window) extrapolate far beyond. Either way
// the value is held to 0..1.
OVALITH_INLINE float SettleBand(float m) {
  if (!std::isfinite(m)) return m < 0.0f ? 0.0f : 1.0f;
  if (m < 0.0f) return 0.0f;
  return m > 1.0f ? 1.0f : m;
}

// FalloffMask with the polynomial curves inline; the pow curves go out of line.
OVALITH_INLINE float CurveMask(const VignetteInfo* info, float t) {
  const double d = t;
  switch (info->falloff) {
    case FALLOFF_GAMMA_2_2:
    case FALLOFF_GAUSSIAN:
    case FALLOFF_EXPONENTIAL:
      return FalloffMask(info, d);
    case FALLOFF_QUADRATIC:
      return SettleBand(static_cast<float>(d * d));
    case FALLOFF_CUBIC:
      return SettleBand(static_cast<float>(d * (d * d)));
    default:  // Linear, and any value outside the popup's choices
      return SettleBand(t);
  }
}

// The feather band of an ellipse window at p (uu = u^2, vv = v^2): where the ray from the
// centre through the pixel crosses the inner and the outer ellipse. The centre itself never
// gets here (it is inside the inner ellipse).
OVALITH_INLINE float EllipseBand(const VignetteInfo* info, WindowPoint p, float uu, float vv) {
  const float r = std::sqrt(uu + vv);
  const float cu = p.u / r;
  const float cv = p.v / r;
  const float cuu = cu * cu;
  const float cvv = cv * cv;
  const double inSum = info->innerA2 * cvv + info->innerB2 * cuu;
  const double outSum = info->outerA2 * cvv + info->outerB2 * cuu;
  const float rIn = static_cast<float>(static_cast<double>(info->innerAB) / std::sqrt(inSum));
  const float rOut = static_cast<float>(static_cast<double>(info->outerAB) / std::sqrt(outSum));
  const float t = (r - rIn) / (rOut - rIn);
  if (!std::isfinite(t)) return SettleBand(t);
  return CurveMask(info, t);
}

// m of an ellipse window. Outside the outer ellipse and inside the inner one the two sums
// decide; only the band divides.
OVALITH_INLINE float EllipseMask(const VignetteInfo* info, WindowPoint p) {
  const float uu = p.u * p.u;
  const float vv = p.v * p.v;
  if (!(info->scaleX * uu + info->scaleY * vv < 1.0f)) return 1.0f;
  if (info->feather == 0.0f) return 0.0f;
  if (info->innerInvA2 * uu + info->innerInvB2 * vv <= 1.0f) return 0.0f;
  return EllipseBand(info, p, uu, vv);
}

float RectangleMask(const VignetteInfo* info, WindowPoint p);

}  // namespace mask_detail

// Inside weight w of buffer pixel (x, y): 1 where the inside correction applies fully, 0
// where the outside one does. With info->fastCurves the curves' powers come from exactpow
// wherever that gives the same float w.
OVALITH_INLINE float WindowWeight(const VignetteInfo* info, A_long x, A_long y) {
  const mask_detail::WindowPoint p = mask_detail::MapToWindow(info, x, y);
  const float m =
      info->isEllipse ? mask_detail::EllipseMask(info, p) : mask_detail::RectangleMask(info, p);
  return info->invert ? m : 1.0f - m;
}
