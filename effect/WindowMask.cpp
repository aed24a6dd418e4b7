// The window mask: how much of the inside correction applies at a pixel. m is 0 inside the
// inner shape, rises across the feather band and is 1 on and outside the outer shape; w is
// 1 - m, or m when inverted. Divisions happen only in the ellipse's feather band.
//
// Degenerate windows (a size of 0, NaN or infinity, a zero scale numerator) still give every
// pixel a finite w: a position whose outer test has no answer (NaN) counts as outside, and
// a band value that is not a finite number is settled to an edge, and any band value is held
// to 0..1 (see SettleBand), so w is always in 0..1.
//
// The pow curves (Gamma 2.2, Gaussian, Exponential) take their powers from exactpow when the
// record allows it: each curve is monotone in its powers, so the bounds on the powers bound
// the curve, and the mask value is taken only when both bounds round to the same float m
// (ExactPow.h says why that m is the one the C library's pow gives). Otherwise alphaFunct runs.
#include "effect/WindowMask.h"

#include <cmath>
#include <cstring>

#include "effect/ExactPow.h"
#include "effect/Ovalith.h"

double alphaFunct(const VignetteInfo* info, double t) {
  switch (info->falloff) {
    case FALLOFF_QUADRATIC:
      return t * t;
    case FALLOFF_CUBIC:
      return t * (t * t);
    case FALLOFF_GAMMA_2_2:
      // A t a rounding below 0 (a pixel on the inner ellipse) has no real fractional power:
      // it counts as 0.
      return std::pow(t < 0.0 ? 0.0 : t, 0.454);
    case FALLOFF_GAUSSIAN:
      // Base 360: the curve reaches only 1 - 1/360 at the outer edge, where m then steps to 1.
      return 1.0 - std::pow(360.0, -std::pow(t < 0.0 ? 0.0 : t, 2.5));
    case FALLOFF_EXPONENTIAL:
      return (1.0 - std::pow(2.5, -t)) * 2.5 / 1.5;
    default:  // FALLOFF_LINEAR, and any value outside the popup's choices
      return t;
  }
}

namespace {

using mask_detail::SettleBand;
using mask_detail::WindowPoint;

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bounds on alphaFunct(t) for the pow curves; false where only alphaFunct can say.
bool PowCurveBounds(A_long falloff, double t, exactpow::Bounds* b) {
  using exactpow::Bounds;
  using exactpow::PowBounds;
  switch (falloff) {
    case FALLOFF_GAMMA_2_2:
      return t > 0.0 && PowBounds(t, 0.454, b);
    case FALLOFF_GAUSSIAN: {
      // 1 - 360^-a falls with 360^-a, which falls with a.
      Bounds a, low, high;
      if (!(t > 0.0 && PowBounds(t, 2.5, &a) && PowBounds(360.0, -a.hi, &low) &&
            PowBounds(360.0, -a.lo, &high)))
        return false;
      b->lo = 1.0 - high.hi;
      b->hi = 1.0 - low.lo;
      return true;
    }
    case FALLOFF_EXPONENTIAL: {
      Bounds p;
      if (!PowBounds(2.5, -t, &p)) return false;
      b->lo = (1.0 - p.hi) * 2.5 / 1.5;
      b->hi = (1.0 - p.lo) * 2.5 / 1.5;
      return true;
    }
    default:
      return false;
  }
}

bool IsPowCurve(A_long falloff) {
  return falloff == FALLOFF_GAMMA_2_2 || falloff == FALLOFF_GAUSSIAN ||
         falloff == FALLOFF_EXPONENTIAL;
}

}  // namespace

float FalloffMask(const VignetteInfo* info, double t) {
  exactpow::Bounds b;
  if (info->fastCurves && IsPowCurve(info->falloff) && PowCurveBounds(info->falloff, t, &b)) {
    const float lo = SettleBand(static_cast<float>(b.lo));
    const float hi = SettleBand(static_cast<float>(b.hi));
    if (SameBits(lo, hi)) return lo;
  }
  return SettleBand(static_cast<float>(alphaFunct(info, t)));
}

namespace {

// The radial sum where the rectangle's two bands meet, rounding the corner off.
float CornerMask(double a1, double a2) {
  const double d = std::sqrt(a1 * a1 + a2 * a2);
  return d > 1.0 ? 1.0f : SettleBand(static_cast<float>(d));
}

// CornerMask of the two curve values. The corner value rises with both while they are not
// negative, so bounds on both bound it.
float CornerCurveMask(const VignetteInfo* info, double t1, double t2) {
  exactpow::Bounds b1, b2;
  if (info->fastCurves && IsPowCurve(info->falloff) && PowCurveBounds(info->falloff, t1, &b1) &&
      PowCurveBounds(info->falloff, t2, &b2) && b1.lo >= 0.0 && b2.lo >= 0.0) {
    const float lo = CornerMask(b1.lo, b2.lo);
    const float hi = CornerMask(b1.hi, b2.hi);
    if (SameBits(lo, hi)) return lo;
  }
  return CornerMask(alphaFunct(info, t1), alphaFunct(info, t2));
}

// |c| in whole units: truncated toward zero, made non-negative. Beyond the 32-bit range (and
// for NaN) the coordinate counts as infinitely far out, which keeps the conversion defined.
float WholeUnits(float c) {
  const float a = std::fabs(c);
  if (!(a < 2147483648.0f)) return INFINITY;
  return static_cast<float>(static_cast<A_long>(a));
}

}  // namespace

namespace mask_detail {

float RectangleMask(const VignetteInfo* info, WindowPoint p) {
  const float au = WholeUnits(p.u);
  if (!(au < info->halfWidth)) return 1.0f;
  const float av = WholeUnits(p.v);
  if (!(av < info->halfHeight)) return 1.0f;
  if (info->feather == 0.0f) return 0.0f;

  const bool inBandY = av >= info->innerHalfHeight;
  if (au >= info->innerHalfWidth) {
    const float t1 = info->scaleX * (au - info->innerHalfWidth);
    if (!inBandY) return FalloffMask(info, t1);
    return CornerCurveMask(info, t1, info->scaleY * (av - info->innerHalfHeight));
  }
  if (!inBandY) return 0.0f;
  return FalloffMask(info, info->scaleY * (av - info->innerHalfHeight));
}

}  // namespace mask_detail
