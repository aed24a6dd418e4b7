#include "effect/FloatLanes.h"

#include "effect/ExactPow.h"
#include "effect/PowLanes.h"
#include "effect/ShadePixel.h"
#include "effect/WindowMask.h"

namespace lanes {

#if OVALITH_LANES

namespace {

// The loads and stores below put the pixels of a group of eight in this lane order.
constexpr int kLanePixel[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// The one-pixel steps, kept out of line and on the baseline instruction set: a pow falloff, and
// a whole pixel the lanes do not cover (a channel goes to OneChannel).
__attribute__((noinline)) float OneCurve(const VignetteInfo* info, float t) {
  return FalloffMask(info, static_cast<double>(t));
}

__attribute__((noinline)) void OnePixel(const VignetteInfo* info, A_long x, A_long y,
                                        const PixelBGRA32f& p, PixelBGRA32f* q) {
  PF_PixelFloat src{p.alpha, p.red, p.green, p.blue};
  if (info->clampInBlack) {
    if (src.red < 0.0f) src.red = 0.0f;
    if (src.green < 0.0f) src.green = 0.0f;
    if (src.blue < 0.0f) src.blue = 0.0f;
  }
  PF_PixelFloat result;
  shade::ShadePixel<false>(info, x, y, &src, nullptr, &result);
  *q = PixelBGRA32f{result.blue, result.green, result.red, src.alpha};
}

struct Group {
  __m256 c[4];  // 0 unused, 1 red, 2 green, 3 blue: input, clamped at black when asked
  __m256 alpha;
};

LANES_INLINE __m256 Flag(bool on) { return _mm256_castsi256_ps(_mm256_set1_epi32(on ? -1 : 0)); }
LANES_INLINE __m256 Select(__m256 off, __m256 on, __m256 mask) {
  return _mm256_blendv_ps(off, on, mask);
}
LANES_INLINE int Any(__m256 mask) { return _mm256_movemask_ps(mask); }
LANES_INLINE __m256 Join(__m128 lo, __m128 hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}
LANES_INLINE __m128 Half(__m256 v, int half) {
  return half ? _mm256_extractf128_ps(v, 1) : _mm256_castps256_ps128(v);
}
LANES_INLINE __m256d Wide(__m256 v, int half) { return _mm256_cvtps_pd(Half(v, half)); }

// Eight pixels in, as blue, green, red and alpha vectors in kLanePixel order.
LANES_INLINE Group Load(const PixelBGRA32f* p) {
  const float* f = &p->blue;
  const __m256 a = _mm256_loadu_ps(f), b = _mm256_loadu_ps(f + 8), c = _mm256_loadu_ps(f + 16),
               d = _mm256_loadu_ps(f + 24);
  const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
  const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
  Group g;
  g.c[0] = _mm256_setzero_ps();
  g.c[3] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  g.c[2] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  g.c[1] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  g.alpha = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  return g;
}

LANES_INLINE void Store(__m256 red, __m256 green, __m256 blue, __m256 alpha, PixelBGRA32f* p) {
  float* f = &p->blue;
  const __m256 t0 = _mm256_unpacklo_ps(blue, green), t1 = _mm256_unpackhi_ps(blue, green);
  const __m256 t2 = _mm256_unpacklo_ps(red, alpha), t3 = _mm256_unpackhi_ps(red, alpha);
  _mm256_storeu_ps(f, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
  _mm256_storeu_ps(f + 8, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
  _mm256_storeu_ps(f + 16, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
  _mm256_storeu_ps(f + 24, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
}

// SettleBand: NaN and values above 1 to 1, values below 0 to 0.
LANES_INLINE __m256 Settle(__m256 m) {
  const __m256 one = _mm256_set1_ps(1.0f);
  m = Select(m, _mm256_setzero_ps(), _mm256_cmp_ps(m, _mm256_setzero_ps(), _CMP_LT_OQ));
  return Select(m, one, _mm256_cmp_ps(m, one, _CMP_NLE_UQ));
}

LANES_INLINE __m128 SettleHalf(__m128 m) {
  const __m128 one = _mm_set1_ps(1.0f);
  m = _mm_blendv_ps(m, _mm_setzero_ps(), _mm_cmp_ps(m, _mm_setzero_ps(), _CMP_LT_OQ));
  return _mm_blendv_ps(m, one, _mm_cmp_ps(m, one, _CMP_NLE_UQ));
}

LANES_INLINE __m256d Square(__m256d d) { return _mm256_mul_pd(d, d); }
LANES_INLINE __m256d Cube(__m256d d) { return _mm256_mul_pd(d, _mm256_mul_pd(d, d)); }

// ab / sqrt(a2 * cvv + b2 * cuu): the sum in float, the rest in double, rounded to float.
LANES_INLINE __m256d RadiusHalf(__m256d ab, __m256 sum, int half) {
  return _mm256_div_pd(ab, _mm256_sqrt_pd(Wide(sum, half)));
}
LANES_INLINE __m256 Radius(float ab, float a2, float b2, __m256 cuu, __m256 cvv) {
  const __m256 sum =
      _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(a2), cvv), _mm256_mul_ps(_mm256_set1_ps(b2), cuu));
  const __m256d abd = _mm256_set1_pd(static_cast<double>(ab));
  return Join(_mm256_cvtpd_ps(RadiusHalf(abd, sum, 0)), _mm256_cvtpd_ps(RadiusHalf(abd, sum, 1)));
}

// log2(360) correctly rounded.
constexpr double kLog2Of360 = 0x1.0fbd42b465836p+3;

// FalloffMask's fast step for the pow curves on four lanes: bounds on the curve (the Gamma
// 2.2 and Exponential curves: WindowMask.cpp's PowCurveBounds, each power PowBounds step for
// step (PowLanes.h) in the same order; the Gaussian: closer bounds of its own where
// info.closeCurves, close), rounded and
// settled as FalloffMask rounds and settles them; a lane whose two bounds give the same float
// takes it (the set bits of *done), the rest go to FalloffMask itself. Any bounds that hold the
// C library's curve value serve, as the rounding and settling are monotone. Lanes whose t is
// not a positive normal float (for the Gamma 2.2 and Gaussian curves, whose powers of t read
// the float's fields) are left to FalloffMask too. log2Base is exactpow::Log2 of the curve's
// constant base (360 Gaussian, 2.5 Exponential), the value PowBounds computes for it.
LANES_INLINE __m128 CurveHalf(A_long falloff, bool close, double log2Base, __m128 t, int* done) {
  const __m256d one = _mm256_set1_pd(1.0), negative = _mm256_set1_pd(-0.0);
  __m256d lo, hi, ok;
  if (falloff == FALLOFF_EXPONENTIAL) {
    // (1 - 2.5^-t) * 2.5 / 1.5 falls with the power.
    const Pow4 p = FastPowOf(log2Base, _mm256_xor_pd(_mm256_cvtps_pd(t), negative));
    const __m256d k = _mm256_set1_pd(2.5), d = _mm256_set1_pd(1.5);
    lo = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(one, p.hi), k), d);
    hi = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(one, p.lo), k), d);
    ok = p.ok;
  } else if (falloff == FALLOFF_GAUSSIAN && close) {
    // 1 - 360^-a falls with 360^-a. The bounds are closer than PowCurveBounds' (PowTwoAndHalf,
    // ClosePowOf), so that fewer lanes fall to FalloffMask, and hold the C library's values as
    // those do: its pow(t, 2.5) lies within [a.lo, a.hi], less than 2^-47.9 a.value away from
    // a.value, so its exact 360^-a lies within a relative ln 2 * 2^-47.9 * 64 < 2^-42.4 of
    // 2^z, z = -a.value * log2(360), |z| <= 64. ClosePowOf's value errs from 2^z by 2^-46.3
    // and the library's pow(360, -a) from its exact power by 2^-52: all within the spread of
    // 2^-41 about that value, one power for both ends.
    const Pow4 a = PowTwoAndHalf(_mm256_cvtps_pd(t));
    const Pow4 q = ClosePowOf(kLog2Of360, _mm256_xor_pd(a.value, negative), 0x1p-41);
    lo = _mm256_sub_pd(one, q.hi);
    hi = _mm256_sub_pd(one, q.lo);
    ok = q.ok;
  } else if (falloff == FALLOFF_GAUSSIAN) {
    const Pow4 a = FastPow(t, _mm256_set1_pd(2.5));
    const Pow4 low = FastPowOf(log2Base, _mm256_xor_pd(a.hi, negative));
    const Pow4 high = FastPowOf(log2Base, _mm256_xor_pd(a.lo, negative));
    lo = _mm256_sub_pd(one, high.hi);
    hi = _mm256_sub_pd(one, low.lo);
    ok = _mm256_and_pd(a.ok, _mm256_and_pd(low.ok, high.ok));
  } else {  // Gamma 2.2
    const Pow4 p = FastPow(t, _mm256_set1_pd(0.454));
    lo = p.lo;
    hi = p.hi;
    ok = p.ok;
  }
  const __m128 mlo = SettleHalf(_mm256_cvtpd_ps(lo)), mhi = SettleHalf(_mm256_cvtpd_ps(hi));
  const __m128 same =
      _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(mlo), _mm_castps_si128(mhi)));
  int mask = _mm256_movemask_pd(ok) & _mm_movemask_ps(same);
  if (falloff != FALLOFF_EXPONENTIAL) mask &= _mm_movemask_ps(PositiveNormal(t));
  *done = mask;
  return mlo;
}

// The mask values of a pow curve at the lanes of `curve` (the others hold whatever the steps
// give): CurveHalf's where it settles them, FalloffMask's for the rest. Out of line, so that
// the pixel steps around it keep their registers and their short prologue.
LANES_AVX2 __attribute__((noinline)) __m256 PowCurve(const VignetteInfo& info, __m256 t,
                                                     int curve) {
  int done = 0;
  __m256 m = _mm256_setzero_ps();
  if (info.fastCurves) {
    const double log2Base = exactpow::Log2(info.falloff == FALLOFF_GAUSSIAN ? 360.0 : 2.5);
    int lo, hi;
    m = Join(CurveHalf(info.falloff, info.closeCurves, log2Base, Half(t, 0), &lo),
             CurveHalf(info.falloff, info.closeCurves, log2Base, Half(t, 1), &hi));
    done = lo | hi << 4;
  }
  curve &= ~done;
  if (curve) {
    alignas(32) float tl[8], ml[8];
    _mm256_store_ps(tl, t);
    _mm256_store_ps(ml, m);
    for (int l = 0; l < 8; ++l)
      if ((curve >> l) & 1) ml[l] = OneCurve(&info, tl[l]);
    m = _mm256_load_ps(ml);
  }
  return m;
}

// EllipseBand, lane by lane; the lanes outside `band` hold whatever the steps give there.
LANES_INLINE __m256 Band(const VignetteInfo& info, __m256 u, __m256 v, __m256 uu, __m256 vv,
                         __m256 band) {
  const __m256 r = _mm256_sqrt_ps(_mm256_add_ps(uu, vv));
  const __m256 cu = _mm256_div_ps(u, r), cv = _mm256_div_ps(v, r);
  const __m256 cuu = _mm256_mul_ps(cu, cu), cvv = _mm256_mul_ps(cv, cv);
  const __m256 rIn = Radius(info.innerAB, info.innerA2, info.innerB2, cuu, cvv);
  const __m256 rOut = Radius(info.outerAB, info.outerA2, info.outerB2, cuu, cvv);
  const __m256 t = _mm256_div_ps(_mm256_sub_ps(r, rIn), _mm256_sub_ps(rOut, rIn));
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), t);
  const __m256 unsettled =
      _mm256_cmp_ps(magnitude, _mm256_set1_ps(__builtin_inff()), _CMP_NLT_UQ);  // inf, NaN
  __m256 m;
  switch (info.falloff) {
    case FALLOFF_QUADRATIC:
      m = Settle(Join(_mm256_cvtpd_ps(Square(Wide(t, 0))), _mm256_cvtpd_ps(Square(Wide(t, 1)))));
      break;
    case FALLOFF_CUBIC:
      m = Settle(Join(_mm256_cvtpd_ps(Cube(Wide(t, 0))), _mm256_cvtpd_ps(Cube(Wide(t, 1)))));
      break;
    case FALLOFF_GAMMA_2_2:
    case FALLOFF_GAUSSIAN:
    case FALLOFF_EXPONENTIAL:
      m = PowCurve(info, t, Any(band) & ~Any(unsettled));
      break;
    default:
      m = Settle(t);
  }
  return Select(m, Settle(t), unsettled);
}

// (a * p + b * q) + c, in that order.
LANES_INLINE __m256 Affine(float a, __m256 p, float b, __m256 q, float c) {
  return _mm256_add_ps(
      _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(a), p), _mm256_mul_ps(_mm256_set1_ps(b), q)),
      _mm256_set1_ps(c));
}
LANES_INLINE __m256 Sum(float a, __m256 p, float b, __m256 q) {
  return _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(a), p), _mm256_mul_ps(_mm256_set1_ps(b), q));
}

// Pixels in lane order, for a run of eight in memory.
constexpr int kInOrder[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// w of eight pixels of row y: lane l is pixel x + order[l].
LANES_INLINE __m256 Weight(const VignetteInfo& info, A_long x, A_long y,
                           const int (&order)[8] = kLanePixel) {
  const __m256 fx = _mm256_cvtepi32_ps(_mm256_add_epi32(
      _mm256_set1_epi32(x), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(order))));
  const __m256 fy = _mm256_set1_ps(static_cast<float>(y));
  const float(&t)[3][3] = info.toWindow;
  const __m256 u = Affine(t[0][0], fx, t[0][1], fy, t[0][2]);
  const __m256 v = Affine(t[1][0], fx, t[1][1], fy, t[1][2]);
  const __m256 uu = _mm256_mul_ps(u, u), vv = _mm256_mul_ps(v, v);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 outside = _mm256_cmp_ps(Sum(info.scaleX, uu, info.scaleY, vv), one, _CMP_NLT_UQ);
  __m256 m = _mm256_and_ps(outside, one);
  if (info.feather != 0.0f) {
    const __m256 inner =
        _mm256_cmp_ps(Sum(info.innerInvA2, uu, info.innerInvB2, vv), one, _CMP_LE_OQ);
    const __m256 band = _mm256_andnot_ps(_mm256_or_ps(outside, inner), Flag(true));
    if (Any(band)) m = Select(m, Band(info, u, v, uu, vv, band), band);
  }
  return info.invert ? m : _mm256_sub_ps(one, m);
}

LANES_INLINE __m256 BitsEqual(__m256 a, __m256 b) {
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b)));
}

// ApplySet on eight lanes: the value where the fast bounds settle it; the lanes they settle
// are the bits of *done.
// unit: whether some lane's exponent may be exactly 1 and the host's pow allows the shortcut
// for it (PowLanes.h); the frame says so per channel, so that other frames pay nothing for it.
template <bool kUnit>
LANES_INLINE __m256 FastSetOf(const VignetteInfo& info, __m256 o, __m256 e, __m256 g, __m256 c,
                              int* done) {
  const bool legacy = info.colorModel == COLOR_MODEL_LEGACY;
  const __m256 x = legacy ? c : _mm256_add_ps(_mm256_mul_ps(g, c), o);
  int lo, hi;
  const __m128 low = RoundedPower<kUnit>(legacy, info.clampInBlack, info.closePow, info.powZero,
                                         Half(o, 0), Half(g, 0), Half(x, 0), Half(e, 0), &lo);
  const __m128 high = RoundedPower<kUnit>(legacy, info.clampInBlack, info.closePow, info.powZero,
                                          Half(o, 1), Half(g, 1), Half(x, 1), Half(e, 1), &hi);
  *done = lo | hi << 4;
  return Join(low, high);
}

LANES_INLINE __m256 FastSet(const VignetteInfo& info, bool unit, __m256 o, __m256 e, __m256 g,
                            __m256 c, int* done) {
  return unit ? FastSetOf<true>(info, o, e, g, c, done) : FastSetOf<false>(info, o, e, g, c, done);
}

// Which lanes lie inside (w = 1), outside (w = 0) and in the band, and the band's blend.
struct Sides {
  __m256 inside, outside, w, ow;
};

LANES_INLINE __m256 BySide(const Sides& s, __m256 in1, __m256 out0, __m256 inBand) {
  return Select(Select(inBand, out0, s.outside), in1, s.inside);
}

// One parameter of BlendSets: outside * (1 - w) + inside * w in the band.
LANES_INLINE __m256 BlendParam(const Sides& s, float outValue, float inValue) {
  const __m256 o = _mm256_set1_ps(outValue), i = _mm256_set1_ps(inValue);
  return BySide(s, i, o, _mm256_add_ps(_mm256_mul_ps(o, s.ow), _mm256_mul_ps(i, s.w)));
}

LANES_INLINE __m256 Sector(__m256i whole, int i) {
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(whole, _mm256_set1_epi32(i)));
}

// Channel k (1 red, 2 green, 3 blue) graded for w.
// kUnit: some channel of the frame may take the exponent-1 shortcut (the frame's unitExponent);
// chosen once per frame, as the shortcut's steps beside the plain power slow down the frames
// that have no use for them.
template <bool kUnit>
LANES_INLINE __m256 GradeChannel(const Frame& frame, const Sides& sides, int k, __m256 c) {
  const VignetteInfo& info = *frame.info;
  const __m256 identity = BySide(sides, Flag(info.channelIdentity[1][k]),
                                 Flag(info.channelIdentity[0][k]), Flag(info.bandIdentity[k]));
  const int active = ~Any(identity) & 0xFF;
  if (!active) return c;
  const __m256 o = BlendParam(sides, info.outOffset[k], info.inOffset[k]);
  const __m256 e = BlendParam(sides, info.outInvGamma[k], info.inInvGamma[k]);
  const __m256 g = BlendParam(sides, info.outGain[k], info.inGain[k]);
  int done;
  const __m256 fast = kUnit && info.unitExponent[k] ? FastSetOf<true>(info, o, e, g, c, &done)
                                                    : FastSetOf<false>(info, o, e, g, c, &done);
  __m256 graded = Select(fast, c, identity);
  int rest = active & ~done;
  if (!rest) return graded;
  // An input +0 on either side: the frame's graded value of +0 for that side.
  const __m256 zeros = _mm256_andnot_ps(
      _mm256_or_ps(identity,
                   _mm256_andnot_ps(_mm256_or_ps(sides.inside, sides.outside), Flag(true))),
      BitsEqual(c, _mm256_setzero_ps()));
  const int zero = Any(zeros) & rest;
  if (zero) {
    graded = Select(graded,
                    Select(_mm256_set1_ps(frame.zeroGraded[0][k]),
                           _mm256_set1_ps(frame.zeroGraded[1][k]), sides.inside),
                    zeros);
    rest &= ~zero;
  }
  if (!rest) return graded;
  alignas(32) float ol[8], el[8], gl[8], cl[8], rl[8];
  _mm256_store_ps(ol, o);
  _mm256_store_ps(el, e);
  _mm256_store_ps(gl, g);
  _mm256_store_ps(cl, c);
  _mm256_store_ps(rl, graded);
  for (int l = 0; l < 8; ++l)
    if ((rest >> l) & 1) rl[l] = OneChannel(&info, shade::ChannelSet{ol[l], el[l], gl[l]}, cl[l]);
  return _mm256_load_ps(rl);
}

// ApplySaturation on the lanes of `saturating`; returns the lanes whose colours RGB2HSB and
// HSB2RGB treat specially (a -0 or NaN channel, a saturation that is not finite, a hue
// outside the sectors), which the one-pixel steps must shade.
LANES_INLINE int Saturate(const VignetteInfo& info, const Sides& sides, __m256 saturating,
                          __m256* rgb) {
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps(), all = Flag(true);
  // The band's factor is w * inside + (1 - w) * outside, the products in that order.
  const __m256 inSat = _mm256_set1_ps(info.inSaturation);
  const __m256 outSat = _mm256_set1_ps(info.outSaturation);
  const __m256 factor =
      BySide(sides, inSat, outSat,
             _mm256_add_ps(_mm256_mul_ps(sides.w, inSat), _mm256_mul_ps(sides.ow, outSat)));
  const __m256 red = rgb[0], green = rgb[1], blue = rgb[2];
  // RGB2HSB hands -0 and NaN to its library path.
  const __m256 negativeZero = _mm256_set1_ps(-0.0f);
  __m256 special =
      _mm256_or_ps(_mm256_or_ps(BitsEqual(red, negativeZero), BitsEqual(green, negativeZero)),
                   BitsEqual(blue, negativeZero));
  special =
      _mm256_or_ps(special, _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(red, red, _CMP_UNORD_Q),
                                                      _mm256_cmp_ps(green, green, _CMP_UNORD_Q)),
                                         _mm256_cmp_ps(blue, blue, _CMP_UNORD_Q)));
  // RGB2HSB.
  const __m256 max = _mm256_max_ps(_mm256_max_ps(red, green), blue);
  const __m256 min = _mm256_min_ps(_mm256_min_ps(red, green), blue);
  const __m256 grey = _mm256_cmp_ps(max, min, _CMP_EQ_OQ);
  const __m256 delta = _mm256_sub_ps(max, min);
  const __m256 isRed = _mm256_cmp_ps(max, red, _CMP_EQ_OQ);
  const __m256 isGreen = _mm256_andnot_ps(isRed, _mm256_cmp_ps(max, green, _CMP_EQ_OQ));
  const __m256 wraps = _mm256_and_ps(isRed, _mm256_cmp_ps(blue, green, _CMP_GT_OQ));
  const __m256 numerator =
      Select(Select(_mm256_sub_ps(red, green), _mm256_sub_ps(blue, red), isGreen),
             _mm256_sub_ps(green, blue), isRed);
  const __m256 add =
      Select(Select(Select(_mm256_set1_ps(4.0f), _mm256_set1_ps(2.0f), isGreen), zero, isRed),
             _mm256_set1_ps(6.0f), wraps);
  const __m256 h = _mm256_add_ps(_mm256_div_ps(numerator, delta), add);
  const __m256 hue = Select(_mm256_div_ps(h, _mm256_set1_ps(6.0f)), zero, grey);
  const __m256 s = _mm256_mul_ps(Select(_mm256_div_ps(delta, max), zero, grey), factor);
  const __m256 v = max;
  // HSB2RGB.
  const __m256 sZero = _mm256_cmp_ps(s, zero, _CMP_EQ_OQ);
  const __m256 sFinite = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), s),
                                       _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ);
  const __m256 h6 = _mm256_mul_ps(hue, _mm256_set1_ps(6.0f));
  const __m256 inRange = _mm256_and_ps(_mm256_cmp_ps(h6, zero, _CMP_GE_OQ),
                                       _mm256_cmp_ps(h6, _mm256_set1_ps(256.0f), _CMP_LT_OQ));
  special = _mm256_or_ps(special, _mm256_andnot_ps(sFinite, all));
  special = _mm256_or_ps(special, _mm256_andnot_ps(_mm256_or_ps(sZero, inRange), all));

  const __m256i whole = _mm256_cvttps_epi32(h6);
  const __m256 f = _mm256_sub_ps(h6, _mm256_cvtepi32_ps(whole));
  const __m256 pv = _mm256_mul_ps(_mm256_sub_ps(one, s), v);
  const __m256 qv = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(s, f)), v);
  const __m256 tv = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(s, _mm256_sub_ps(one, f))), v);
  // Red, green and blue take, by sector: v t p | q v p | p v t | p q v | t p v | v p q (5 on).
  __m256 r2 = v, g2 = pv, b2 = qv, at;
  at = Sector(whole, 4), r2 = Select(r2, tv, at), b2 = Select(b2, v, at);
  at = Sector(whole, 3), r2 = Select(r2, pv, at), g2 = Select(g2, qv, at), b2 = Select(b2, v, at);
  at = Sector(whole, 2), r2 = Select(r2, pv, at), g2 = Select(g2, v, at), b2 = Select(b2, tv, at);
  at = Sector(whole, 1), r2 = Select(r2, qv, at), g2 = Select(g2, v, at), b2 = Select(b2, pv, at);
  at = Sector(whole, 0), g2 = Select(g2, tv, at), b2 = Select(b2, pv, at);
  r2 = Select(r2, v, sZero), g2 = Select(g2, v, sZero), b2 = Select(b2, v, sZero);
  rgb[0] = Select(red, r2, saturating);
  rgb[1] = Select(green, g2, saturating);
  rgb[2] = Select(blue, b2, saturating);
  return Any(_mm256_and_ps(special, saturating));
}

// Red, green and blue of the group graded for their weights, saturation included; returns
// the lanes the one-pixel steps must shade.
template <bool kUnit>
LANES_INLINE int GradePixels(const Frame& frame, A_long x, A_long y, const Group& px, __m256* rgb) {
  const VignetteInfo& info = *frame.info;
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  Sides sides;
  sides.w = Weight(info, x, y);
  sides.ow = _mm256_sub_ps(one, sides.w);
  sides.inside = _mm256_cmp_ps(sides.w, one, _CMP_EQ_OQ);
  sides.outside = _mm256_cmp_ps(sides.w, zero, _CMP_EQ_OQ);

  for (int k = 1; k <= 3; ++k) rgb[k - 1] = GradeChannel<kUnit>(frame, sides, k, px.c[k]);

  const __m256 saturating =
      BySide(sides, Flag(info.saturate[1]), Flag(info.saturate[0]), Flag(info.bandSaturate));
  if (!Any(saturating)) return 0;
  return Saturate(info, sides, saturating, rgb);
}

// The group's eight pixels of row y from x on; in and out point at the group's first pixel
// (they may be the same pixels).
// kGrade: the frame grades (grading on, Mix above 0); frames that do not get a function of
// their own with only the copy, Mix and the clamps in it.
template <bool kUnit, bool kGrade>
LANES_AVX2 void ShadeGroup(const Frame& frame, A_long x, A_long y, const PixelBGRA32f* in,
                           PixelBGRA32f* out) {
  const VignetteInfo& info = *frame.info;
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  Group px = Load(in);
  if (info.clampInBlack)
    for (int k = 1; k <= 3; ++k)
      px.c[k] = Select(px.c[k], zero, _mm256_cmp_ps(px.c[k], zero, _CMP_LT_OQ));

  // Mix 0 (or NaN): the input, with the black clamp only.
  if (!(info.mix > 0.0f)) {
    Store(px.c[1], px.c[2], px.c[3], px.alpha, out);
    return;
  }
  __m256 rgb[3] = {px.c[1], px.c[2], px.c[3]};
  int onePixel = 0;
  if (kGrade && info.grade) onePixel = GradePixels<kUnit>(frame, x, y, px, rgb);

  // Mix and the output clamps.
  for (int k = 1; k <= 3; ++k) {
    __m256 c = rgb[k - 1];
    if (info.mix < 1.0f)
      c = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(1.0f - info.mix), px.c[k]),
                        _mm256_mul_ps(_mm256_set1_ps(info.mix), c));
    if (info.clampOutBlack) c = Select(c, zero, _mm256_cmp_ps(c, zero, _CMP_LT_OQ));
    if (info.clampOutWhite) c = Select(c, one, _mm256_cmp_ps(c, one, _CMP_GT_OQ));
    rgb[k - 1] = c;
  }
  // The pixels the lanes do not cover, from the input before the group is stored over it.
  PixelBGRA32f single[8];
  for (int l = 0; l < 8; ++l)
    if ((onePixel >> l) & 1) OnePixel(&info, x + kLanePixel[l], y, in[kLanePixel[l]], &single[l]);
  Store(rgb[0], rgb[1], rgb[2], px.alpha, out);
  for (int l = 0; l < 8; ++l)
    if ((onePixel >> l) & 1) out[kLanePixel[l]] = single[l];
}

LANES_AVX2 void GradeValuesAvx2(const VignetteInfo& info, const shade::ChannelSet& set,
                                const float* c, float* out, int n) {
  const __m256 o = _mm256_set1_ps(set.offset), e = _mm256_set1_ps(set.invGamma),
               g = _mm256_set1_ps(set.gain);
  const bool unit = info.powOne && set.invGamma == 1.0f;
  int i = 0;
  for (; n - i >= 8; i += 8) {
    int done;
    _mm256_storeu_ps(out + i, FastSet(info, unit, o, e, g, _mm256_loadu_ps(c + i), &done));
    for (int l = 0; l < 8; ++l)
      if (!((done >> l) & 1)) out[i + l] = OneChannel(&info, set, c[i + l]);
  }
  for (; i < n; ++i) out[i] = OneChannel(&info, set, c[i]);
}

LANES_AVX2 void WeightsAvx2(const VignetteInfo& info, A_long x, A_long y, int n, float* w) {
  int i = 0;
  for (; n - i >= 8; i += 8) _mm256_storeu_ps(w + i, Weight(info, x + i, y, kInOrder));
  for (; i < n; ++i) w[i] = WindowWeight(&info, x + i, y);
}

}  // namespace

bool WeightsInLanes(const VignetteInfo& info) { return Available() && info.isEllipse; }

void Weights(const VignetteInfo& info, A_long x, A_long y, int n, float* w) {
  WeightsAvx2(info, x, y, n, w);
}

void GradeValues(const VignetteInfo& info, const shade::ChannelSet& set, const float* c, float* out,
                 int n) {
  GradeValuesAvx2(info, set, c, out, n);
}

bool Prepare(const VignetteInfo& info, Frame* frame) {
  const bool graded = info.mix > 0.0f && info.grade;
  if (!Available() || (graded && !(info.isEllipse && info.fastPow))) return false;
  frame->info = &info;
  for (int side = 0; side < 2; ++side)
    for (int k = 1; k <= 3; ++k)
      frame->zeroGraded[side][k] = shade::ApplySet(&info, shade::SideSet(&info, side, k), 0.0f);
  return true;
}

void ShadeSpan(const Frame& frame, A_long x0, A_long y, A_long n, const PixelBGRA32f* in,
               PixelBGRA32f* out) {
  A_long i = 0;
  const VignetteInfo& info = *frame.info;
  if (!(info.grade && info.mix > 0.0f)) {
    for (; n - i >= 8; i += 8) ShadeGroup<false, false>(frame, x0 + i, y, in + i, out + i);
  } else if (info.unitExponent[1] || info.unitExponent[2] || info.unitExponent[3]) {
    for (; n - i >= 8; i += 8) ShadeGroup<true, true>(frame, x0 + i, y, in + i, out + i);
  } else {
    for (; n - i >= 8; i += 8) ShadeGroup<false, true>(frame, x0 + i, y, in + i, out + i);
  }
  for (; i < n; ++i) OnePixel(frame.info, x0 + i, y, in[i], &out[i]);
}

void ShadeRow(const Frame& frame, A_long y, A_long width, const PixelBGRA32f* in,
              PixelBGRA32f* out) {
  ShadeSpan(frame, 0, y, width, in, out);
}

#else  // no lanes on this processor family

bool Prepare(const VignetteInfo&, Frame*) { return false; }

bool WeightsInLanes(const VignetteInfo&) { return false; }

void Weights(const VignetteInfo&, A_long, A_long, int, float*) {}

void GradeValues(const VignetteInfo&, const shade::ChannelSet&, const float*, float*, int) {}

void ShadeRow(const Frame&, A_long, A_long, const PixelBGRA32f*, PixelBGRA32f*) {}

void ShadeSpan(const Frame&, A_long, A_long, A_long, const PixelBGRA32f*, PixelBGRA32f*) {}

#endif

}  // namespace lanes
