// The fast pow of ExactPow.h on four lanes at once, for the AVX2 paths (FloatLanes.h for float
// frames, LevelLanes.h for integer pixels), with the processor check and the one-channel
// fallback they share.
//
// Why the values are the same: each lane runs PowBounds (or, for a pow that passes the close
// probes, CloseBounds) step for step, its Log2 and Exp2 with the same double operations in the
// same order and the same tables, so a lane's bounds and value are the very doubles the scalar
// bounds give, and a caller accepts them under the same rounding test. The Gaussian curve's
// own close bounds (ClosePowOf, PowTwoAndHalf) state their error where they are defined. A normal
// float's double has the float's exponent and its mantissa at the top of the double's, so Log2's
// fields are read off the float. The integer part of z * 256 is read off the low bits of z * 256
// + 1.5 * 2^52, which Exp2 rounds the same way.
#pragma once

#include "effect/ShadePixel.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OVALITH_LANES 1
#include <immintrin.h>

#include <cstdint>

#include "effect/ExactPow.h"
#endif

namespace lanes {

// Whether this processor runs the lanes (AVX2).
inline bool Available() {
#if OVALITH_LANES
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// ApplySet out of line and on the baseline instruction set, for the channels whose bounds the
// lanes' rounding test does not settle.
[[gnu::noinline]] inline float OneChannel(const VignetteInfo* info, const shade::ChannelSet& set,
                                          float c) {
  return shade::ApplySet(info, set, c);
}

}  // namespace lanes

#if OVALITH_LANES

// Only the functions marked so use AVX2; the rest of the module, and every inline function
// the AVX2 code shares with it, stays on the baseline instruction set.
#define LANES_AVX2 __attribute__((target("avx2")))
#define LANES_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace lanes {

// Gathers with every lane taken, written so that no lane of the source reads as unset.
LANES_INLINE __m256d Gather(const double* table, __m128i index) {
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, index,
                                  _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}
LANES_INLINE __m256d Gather(const double* table, __m256i index) {
  return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), table, index,
                                  _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}

// PowBounds(x, e) on four lanes, for x a positive normal float (other lanes hold whatever the
// steps give). ok is all ones in the lanes whose e and e * log2 x are within the fast domain.
struct Pow4 {
  __m256d lo, hi, value, ok;
};

// What both lanes of Log2 take from four positive normal floats: the double of a normal float
// has the same exponent and the float's mantissa at the top of its own, so these are Log2's own
// steps. K4 is the exponent, I4 the table interval of the mantissa, R its offset from the
// interval's middle divided by the middle.
struct Log2Split {
  __m128i k4, i4;
  __m256d r;
};
LANES_INLINE Log2Split SplitForLog2(__m128 x) {
  const __m128i bits = _mm_castps_si128(x);
  const __m128i k4 = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
  const __m128 m = _mm_castsi128_ps(
      _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x3F800000)));
  const __m128i i4 = _mm_and_si128(_mm_srli_epi32(bits, 15), _mm_set1_epi32(255));
  const __m128 mid = _mm_castsi128_ps(
      _mm_or_si128(_mm_slli_epi32(_mm_add_epi32(_mm_slli_epi32(i4, 1), _mm_set1_epi32(1)), 14),
                   _mm_set1_epi32(0x3F800000)));
  const __m256d r = _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(m), _mm256_cvtps_pd(mid)),
                                  Gather(exactpow::kInvMid, i4));
  return {k4, i4, r};
}

// Log2 of four positive normal floats.
LANES_INLINE __m256d Log2Lanes(__m128 x) {
  const Log2Split s = SplitForLog2(x);
  const __m256d r = s.r;
  const __m256d p = _mm256_add_pd(
      r, _mm256_mul_pd(_mm256_mul_pd(r, r), _mm256_sub_pd(_mm256_mul_pd(r, _mm256_set1_pd(1.0 / 3)),
                                                          _mm256_set1_pd(0.5))));
  return _mm256_add_pd(_mm256_add_pd(_mm256_cvtepi32_pd(s.k4), Gather(exactpow::kLog2Mid, s.i4)),
                       _mm256_mul_pd(p, _mm256_set1_pd(0x1.71547652b82fep+0)));
}

// exactpow::Log2Close of four positive normal floats, read off the floats as Log2Lanes reads.
LANES_INLINE __m256d Log2CloseLanes(__m128 x) {
  const Log2Split s = SplitForLog2(x);
  const __m256d r = s.r;
  const __m256d inner = _mm256_add_pd(
      _mm256_set1_pd(1.0 / 3),
      _mm256_mul_pd(r, _mm256_sub_pd(_mm256_mul_pd(r, _mm256_set1_pd(0.2)), _mm256_set1_pd(0.25))));
  const __m256d p =
      _mm256_add_pd(r, _mm256_mul_pd(_mm256_mul_pd(r, r),
                                     _mm256_sub_pd(_mm256_mul_pd(r, inner), _mm256_set1_pd(0.5))));
  return _mm256_add_pd(_mm256_add_pd(_mm256_cvtepi32_pd(s.k4), Gather(exactpow::kLog2Mid, s.i4)),
                       _mm256_mul_pd(p, _mm256_set1_pd(0x1.71547652b82fep+0)));
}

// Whether y and z = y * log2 x lie in PowBounds' domain.
LANES_INLINE __m256d InDomain(__m256d y, __m256d z) {
  return _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(y, _mm256_set1_pd(-16.0), _CMP_GE_OQ),
                                     _mm256_cmp_pd(y, _mm256_set1_pd(16.0), _CMP_LE_OQ)),
                       _mm256_and_pd(_mm256_cmp_pd(z, _mm256_set1_pd(-1000.0), _CMP_GE_OQ),
                                     _mm256_cmp_pd(z, _mm256_set1_pd(1000.0), _CMP_LE_OQ)));
}

// What both lanes of Exp2 take from z, as the scalar SplitForExp2: g, and the table value
// times the power of two. The integer part of z * 256 sits in the low bits of the shifted sum.
struct Exp2Split {
  __m256d g, scaled;
};
LANES_INLINE Exp2Split SplitForExp2(__m256d z) {
  const __m256d shift = _mm256_set1_pd(0x1.8p52);
  const __m256d z256 = _mm256_mul_pd(z, _mm256_set1_pd(256.0));
  const __m256d shifted = _mm256_add_pd(z256, shift);
  const __m256d kd = _mm256_sub_pd(shifted, shift);
  const __m256d g = _mm256_mul_pd(_mm256_sub_pd(z256, kd), _mm256_set1_pd(0x1.62e42fefa39efp-9));
  const __m256i n256 = _mm256_castpd_si256(shifted);
  const __m256i index = _mm256_and_si256(n256, _mm256_set1_epi64x(255));
  // The low half of each lane holds n256; its arithmetic shift is the floor division, and the
  // exponent field takes the low bits of n + 1023 only.
  const __m256i n = _mm256_srai_epi32(n256, 8);
  const __m256d scale =
      _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi32(n, _mm256_set1_epi32(1023)), 52));
  return {g, _mm256_mul_pd(Gather(exactpow::kExp2Frac, index), scale)};
}

// Exp2(z) for |z| <= 1000 (other lanes hold whatever the steps give).
LANES_INLINE __m256d Exp2Lanes(__m256d z) {
  const Exp2Split s = SplitForExp2(z);
  const __m256d g = s.g;
  const __m256d ex = _mm256_add_pd(
      _mm256_add_pd(_mm256_set1_pd(1.0), g),
      _mm256_mul_pd(_mm256_mul_pd(g, g),
                    _mm256_add_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(g, _mm256_set1_pd(1.0 / 6)))));
  return _mm256_mul_pd(s.scaled, ex);
}

// PowBounds' widening of the value by 2^-33 both ways.
LANES_INLINE Pow4 Widen(__m256d value, __m256d ok) {
  const __m256d margin = _mm256_mul_pd(value, _mm256_set1_pd(0x1p-33));
  return Pow4{_mm256_sub_pd(value, margin), _mm256_add_pd(value, margin), value, ok};
}

// PowBounds(x, e) with e as a double (a falloff curve's constant exponent).
LANES_INLINE Pow4 FastPow(__m128 x, __m256d e) {
  const __m256d z = _mm256_mul_pd(e, Log2Lanes(x));
  return Widen(Exp2Lanes(z), InDomain(e, z));
}

LANES_INLINE Pow4 FastPow(__m128 x, __m128 e4) { return FastPow(x, _mm256_cvtps_pd(e4)); }

// PowBounds(base, y) for a constant base whose Log2 the caller computed with exactpow::Log2.
LANES_INLINE Pow4 FastPowOf(double log2Base, __m256d y) {
  const __m256d z = _mm256_mul_pd(y, _mm256_set1_pd(log2Base));
  return Widen(Exp2Lanes(z), InDomain(y, z));
}

// exactpow::Exp2Close(z) for |z| <= 1000, step for step (other lanes hold whatever the steps
// give): Exp2Lanes with e^g to the fourth power, below 2^-50.8 relative (ExactPow.h).
LANES_INLINE __m256d Exp2Close(__m256d z) {
  const Exp2Split s = SplitForExp2(z);
  const __m256d g = s.g;
  const __m256d cubic =
      _mm256_add_pd(_mm256_set1_pd(1.0 / 6), _mm256_mul_pd(g, _mm256_set1_pd(1.0 / 24)));
  const __m256d ex =
      _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(1.0), g),
                    _mm256_mul_pd(_mm256_mul_pd(g, g),
                                  _mm256_add_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(g, cubic))));
  return _mm256_mul_pd(s.scaled, ex);
}

// exactpow::CloseBounds(x, e) on four lanes, for x a positive normal float.
LANES_INLINE Pow4 ClosePow(__m128 x, __m128 e4) {
  const __m256d e = _mm256_cvtps_pd(e4);
  const __m256d z = _mm256_mul_pd(e, Log2CloseLanes(x));
  const __m256d value = Exp2Close(z);
  const __m256d margin = _mm256_mul_pd(value, _mm256_set1_pd(0x1p-41));
  return Pow4{_mm256_sub_pd(value, margin), _mm256_add_pd(value, margin), value, InDomain(e, z)};
}

// Bounds on base^y for a constant base whose log2 is `log2Base` rounded to double (correctly
// rounded, so within 2^-53 of it), the lanes with |y * log2Base| <= 64 and
// |y| <= 64 / |log2Base| set in ok. z = y * log2Base then errs by less than
// |y| 2^-53 |log2Base| + 2^-53 |z| <= 2^-46, which moves 2^z by a relative 2^-46.4; with
// Exp2Close's 2^-50.8 and a faithful pow's 2^-52, all below 2^-46.2, inside the margin of 2^-45.
// A caller whose y is itself known only within some distance widens by `spread` instead.
LANES_INLINE Pow4 ClosePowOf(double log2Base, __m256d y, double spread = 0x1p-45) {
  const __m256d z = _mm256_mul_pd(y, _mm256_set1_pd(log2Base));
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), z);
  const __m256d ok = _mm256_cmp_pd(magnitude, _mm256_set1_pd(64.0), _CMP_LE_OQ);
  const __m256d value = Exp2Close(z);
  const __m256d margin = _mm256_mul_pd(value, _mm256_set1_pd(spread));
  return Pow4{_mm256_sub_pd(value, margin), _mm256_add_pd(value, margin), value, ok};
}

// Bounds on t^2.5 for t a positive normal float (as a double), as (t * t) * sqrt(t): three
// correctly rounded operations whose results stay normal (t^2.5 lies within 2^-315 and
// 2^320), so the value errs by less than 2^-51.4 relative; a faithful pow(t, 2.5) adds 2^-52,
// well inside the margin of 2^-48.
LANES_INLINE Pow4 PowTwoAndHalf(__m256d t) {
  const __m256d value = _mm256_mul_pd(_mm256_mul_pd(t, t), _mm256_sqrt_pd(t));
  const __m256d margin = _mm256_mul_pd(value, _mm256_set1_pd(0x1p-48));
  return Pow4{_mm256_sub_pd(value, margin), _mm256_add_pd(value, margin), value,
              _mm256_castsi256_pd(_mm256_set1_epi64x(-1))};
}

LANES_INLINE __m128 PositiveNormal(__m128 x) {
  return _mm_and_ps(_mm_cmp_ps(x, _mm_set1_ps(0x1p-126f), _CMP_GE_OQ),
                    _mm_cmp_ps(x, _mm_set1_ps(0x1.fffffep127f), _CMP_LE_OQ));
}

// ApplySet's power step and rounding test on four lanes, x being the power's base (Legacy: the
// channel; CDL: gain * channel + offset): Legacy's o + g * pow rounded once, or CDL's pow
// rounded, in the lanes where the bounds round to the same float; those lanes are the set bits
// of *done. With kPowOne (the host's pow gives pow(x, 1) = x, ExactPow.h) a lane whose exponent
// is exactly 1 takes ApplySet's shortcut for it: Legacy o + g * c in double for any c but NaN;
// CDL the base for any base but NaN, or under clampInBlack the base clamped as ApplyCdl clamps
// it (a positive base as it is; a negative one, +0 and NaN to +0; -0, whose fmax with +0 may
// keep either zero, is left to ApplyCdl). Only the lanes of `used` need a value; when the
// shortcut serves all of them, no power is evaluated.
// kPowOne is a template parameter: frames without such exponents run the power alone.
// close: the bounds are ClosePow's (the host's pow passed exactpow::PowAgreesClosely), which
// settle many more lanes than FastPow's. zero: the host's pow gives pow(+0, y) = +0 for y > 0
// (exactpow::PowZeroIsZero); a lane whose base is +0 (black, or clamped to black) and whose
// exponent is above 0 then takes ApplySet's value for a power of +0 without the power:
// Legacy o + g * +0 in double rounded once, CDL +0 (under clampInBlack fmax(+0, 0) is +0).
template <bool kPowOne>
LANES_INLINE __m128 RoundedPower(bool legacy, bool clampInBlack, bool close, bool zero, __m128 o,
                                 __m128 g, __m128 x, __m128 e, int* done, int used = 0xF) {
  __m128 unit = _mm_setzero_ps(), direct = x;
  int units = 0;
  if (kPowOne) {
    const __m128 zero = _mm_setzero_ps();
    __m128 based;
    if (legacy || !clampInBlack) {
      based = _mm_cmp_ps(x, x, _CMP_ORD_Q);
    } else {
      based = _mm_andnot_ps(
          _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(x), _mm_set1_epi32(INT32_MIN))),
          _mm_castsi128_ps(_mm_set1_epi32(-1)));
      direct = _mm_blendv_ps(zero, x, _mm_cmp_ps(x, zero, _CMP_GT_OQ));
    }
    unit = _mm_and_ps(_mm_cmp_ps(e, _mm_set1_ps(1.0f), _CMP_EQ_OQ), based);
    units = _mm_movemask_ps(unit);
    if (units && legacy)
      direct = _mm256_cvtpd_ps(
          _mm256_add_pd(_mm256_cvtps_pd(o), _mm256_mul_pd(_mm256_cvtps_pd(g), _mm256_cvtps_pd(x))));
    if ((units & used) == used) {
      *done = units;
      return direct;
    }
  }
  const Pow4 p = close ? ClosePow(x, e) : FastPow(x, e);
  // A settled lane's result is its lower bound's float: the rounding is monotone in the power,
  // so the float of the fast value, which lies between the bounds, is the same one. Unsettled
  // lanes are the caller's to fill.
  __m128 lo, hi;
  if (legacy) {
    const __m256d od = _mm256_cvtps_pd(o), gd = _mm256_cvtps_pd(g);
    lo = _mm256_cvtpd_ps(_mm256_add_pd(od, _mm256_mul_pd(gd, p.lo)));
    hi = _mm256_cvtpd_ps(_mm256_add_pd(od, _mm256_mul_pd(gd, p.hi)));

  } else {
    lo = _mm256_cvtpd_ps(p.lo);
    hi = _mm256_cvtpd_ps(p.hi);
  }
  const __m128 same = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi)));
  __m128 value = lo;
  *done = (_mm256_movemask_pd(p.ok) & _mm_movemask_ps(_mm_and_ps(PositiveNormal(x), same))) | units;
  if (zero) {
    const __m128 atZero =
        _mm_and_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(x), _mm_setzero_si128())),
                   _mm_cmp_ps(e, _mm_setzero_ps(), _CMP_GT_OQ));
    const int zeros = _mm_movemask_ps(atZero);
    if (zeros) {
      const __m128 ofZero =
          legacy ? _mm256_cvtpd_ps(_mm256_add_pd(
                       _mm256_cvtps_pd(o), _mm256_mul_pd(_mm256_cvtps_pd(g), _mm256_setzero_pd())))
                 : _mm_setzero_ps();
      value = _mm_blendv_ps(value, ofZero, atZero);
      *done |= zeros;
    }
  }
  return units ? _mm_blendv_ps(value, direct, unit) : value;
}

}  // namespace lanes

#endif
