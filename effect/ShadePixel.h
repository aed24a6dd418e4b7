// One pixel's shading, step by step in the order of the formula: the window weight, the copy
// of the input, the Mix 0 exit, grading of red, green and blue with the inside set, the
// outside set or their blend, saturation through HSB, Mix, and the output clamps. Blend_Float
// and the integer adapters share it. Every step reads flags the record already holds; powers
// come from exactpow wherever that gives the same float (ExactPow.h), and integer frames take
// the graded value of a level from the frame's tables where w is exactly 0 or 1.
#pragma once

#include <cmath>
#include <cstring>

#include "BlendingModes.h"
#include "effect/ExactPow.h"
#include "effect/Ovalith.h"
#include "effect/VignetteInfo.h"
#include "effect/WindowMask.h"

namespace shade {

// One channel's offset, exponent (1 / gamma) and gain.
struct ChannelSet {
  float offset, invGamma, gain;
};

// Side 1 is the inside correction, side 0 the outside one; k is 1 red, 2 green, 3 blue.
OVALITH_INLINE ChannelSet SideSet(const VignetteInfo* info, int side, int k) {
  return side ? ChannelSet{info->inOffset[k], info->inInvGamma[k], info->inGain[k]}
              : ChannelSet{info->outOffset[k], info->outInvGamma[k], info->outGain[k]};
}

// The parameters are blended, not two graded results; exponents blend, not gammas.
OVALITH_INLINE ChannelSet BlendSets(const ChannelSet& outside, const ChannelSet& inside, float w) {
  const float ow = 1.0f - w;
  return ChannelSet{outside.offset * ow + inside.offset * w,
                    outside.invGamma * ow + inside.invGamma * w,
                    outside.gain * ow + inside.gain * w};
}

inline bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline double HostPow(const VignetteInfo* info, double x, double e) {
  return info->inData->utils->ansi.pow(x, e);
}

// Legacy: o + g * c^e, formed in double and rounded once; it is monotone in the power, so
// where the bounds give the same float, the fast value between them gives it too. An exponent
// of exactly 1 (gains and offsets only, also blended in the band) needs no power where the
// host's pow gives pow(x, 1) = x (powOne, ExactPow.h): the sum is formed from c itself.
OVALITH_INLINE float ApplyLegacy(const VignetteInfo* info, float c, const ChannelSet& s) {
  const double x = c, e = s.invGamma, o = s.offset, g = s.gain;
  if (info->powOne && s.invGamma == 1.0f && !std::isnan(c)) return static_cast<float>(o + g * x);
  exactpow::Bounds b;
  if (info->fastPow && exactpow::PowBounds(x, e, &b)) {
    const float lo = static_cast<float>(o + g * b.lo);
    const float hi = static_cast<float>(o + g * b.hi);
    if (SameBits(lo, hi)) return static_cast<float>(o + g * b.value);
  }
  return static_cast<float>(o + g * HostPow(info, x, e));
}

// CDL compliant: (g * c + o)^e; with clampInBlack a negative (or NaN) base becomes 0 first.
OVALITH_INLINE float ApplyCdl(const VignetteInfo* info, float c, const ChannelSet& s) {
  double base = s.gain * c + s.offset;
  // fmax answers a positive base with the base itself; only 0, negatives and NaN reach it.
  if (info->clampInBlack && !(base > 0.0)) base = std::fmax(base, 0.0);
  // pow(base, 1) = base where powOne holds.
  if (info->powOne && s.invGamma == 1.0f && !std::isnan(base)) return static_cast<float>(base);
  const double e = s.invGamma;
  exactpow::Bounds b;
  if (info->fastPow && exactpow::PowBounds(base, e, &b)) {
    if (SameBits(static_cast<float>(b.lo), static_cast<float>(b.hi)))
      return static_cast<float>(b.value);
  }
  return static_cast<float>(HostPow(info, base, e));
}

OVALITH_INLINE float ApplySet(const VignetteInfo* info, const ChannelSet& s, float c) {
  return info->colorModel == COLOR_MODEL_LEGACY ? ApplyLegacy(info, c, s) : ApplyCdl(info, c, s);
}

// Channel k of value c (level `level` of an integer frame when kLevels).
template <bool kLevels>
OVALITH_INLINE float GradeChannel(const VignetteInfo* info, int k, float w, float c,
                                  unsigned level) {
  if (w == 1.0f || w == 0.0f) {
    const int side = w == 1.0f;
    if (info->channelIdentity[side][k]) return c;
    if (kLevels) {
      const float* table = info->levels[side][k];
      if (table && level < static_cast<unsigned>(info->levelCount)) return table[level];
    }
    return ApplySet(info, SideSet(info, side, k), c);
  }
  if (info->bandIdentity[k]) return c;
  return ApplySet(info, BlendSets(SideSet(info, 0, k), SideSet(info, 1, k), w), c);
}

// Scales the saturation of *out (graded) by the factor for w; no limit at 1.
OVALITH_INLINE void ApplySaturation(const VignetteInfo* info, float w, PF_PixelFloat* out) {
  float factor;
  if (w == 1.0f) {
    if (!info->saturate[1]) return;
    factor = info->inSaturation;
  } else if (w == 0.0f) {
    if (!info->saturate[0]) return;
    factor = info->outSaturation;
  } else {
    if (!info->bandSaturate) return;
    factor = w * info->inSaturation + (1.0f - w) * info->outSaturation;
  }
  PF_PixelFloat_HSB hsb = RGB2HSB(out->red, out->green, out->blue);
  hsb.saturation *= factor;
  // A colour whose largest channel is 0 and another below it has an infinite saturation, and
  // the round trip would make 0 x infinity of it (NaN from a finite colour). It takes the
  // round trip's limit instead: each channel moves away from the brightness by the factor.
  if (!std::isfinite(hsb.saturation) && std::isfinite(out->red) && std::isfinite(out->green) &&
      std::isfinite(out->blue)) {
    const float v = hsb.brightness;
    out->red = v + factor * (out->red - v);
    out->green = v + factor * (out->green - v);
    out->blue = v + factor * (out->blue - v);
    return;
  }
  const float alpha = out->alpha;
  *out = HSB2RGB(&hsb);
  out->alpha = alpha;
}

OVALITH_INLINE float ApplyMix(float mix, float input, float graded) {
  return (1.0f - mix) * input + mix * graded;
}

// Comparisons leave a NaN channel as it is.
OVALITH_INLINE float ApplyOutputClamps(const VignetteInfo* info, float c) {
  if (info->clampOutBlack && c < 0.0f) c = 0.0f;
  if (info->clampOutWhite && c > 1.0f) c = 1.0f;
  return c;
}

// Mix and the clamps of one channel, from its input and its graded (and saturated) value.
OVALITH_INLINE float FinishChannel(const VignetteInfo* info, float input, float graded) {
  if (info->mix < 1.0f) graded = ApplyMix(info->mix, input, graded);
  return ApplyOutputClamps(info, graded);
}

// Mix and the clamps of red, green and blue: *out holds the graded values, in the input.
OVALITH_INLINE void FinishPixel(const VignetteInfo* info, const PF_PixelFloat* in,
                                PF_PixelFloat* out) {
  out->red = FinishChannel(info, in->red, out->red);
  out->green = FinishChannel(info, in->green, out->green);
  out->blue = FinishChannel(info, in->blue, out->blue);
}

// The input copied to *out, then red, green and blue graded for the weight w.
template <bool kLevels>
OVALITH_INLINE void GradeChannels(const VignetteInfo* info, float w, const PF_PixelFloat* in,
                                  const unsigned level[3], PF_PixelFloat* out) {
  *out = *in;
  out->red = GradeChannel<kLevels>(info, 1, w, in->red, kLevels ? level[0] : 0u);
  out->green = GradeChannel<kLevels>(info, 2, w, in->green, kLevels ? level[1] : 0u);
  out->blue = GradeChannel<kLevels>(info, 3, w, in->blue, kLevels ? level[2] : 0u);
}

// The pixel from grading on, with its weight w known; only when info->grade is on and Mix
// is above 0. level holds the red, green and blue input levels of an integer frame (read only
// when kLevels).
template <bool kLevels>
OVALITH_INLINE void GradePixel(const VignetteInfo* info, float w, const PF_PixelFloat* in,
                               const unsigned level[3], PF_PixelFloat* out) {
  GradeChannels<kLevels>(info, w, in, level, out);
  ApplySaturation(info, w, out);
  FinishPixel(info, in, out);
}

// The whole pixel; in and out must be distinct.
template <bool kLevels>
OVALITH_INLINE void ShadePixel(const VignetteInfo* info, A_long x, A_long y,
                               const PF_PixelFloat* in, const unsigned level[3],
                               PF_PixelFloat* out) {
  // Mix 0 (or NaN): the input, unclamped.
  if (!(info->mix > 0.0f)) {
    *out = *in;
    return;
  }
  // The weight only chooses between parameter sets; when grading is the identity on both
  // sides its value cannot show, and the mask is skipped.
  if (info->grade) {
    GradePixel<kLevels>(info, WindowWeight(info, x, y), in, level, out);
    return;
  }
  *out = *in;
  FinishPixel(info, in, out);
}

// ShadePixel<false> for n pixels of one row, (x0 + i, y) for i below n, one step for every
// pixel before the next step: the processor then works on several pixels' chains of
// dependent steps side by side instead of waiting on one pixel's. Each pixel goes through the
// steps of ShadePixel in their order with the same values; only the order among pixels
// differs. The flags tested once here are the record's, the same for every pixel. w is n
// floats of scratch.
OVALITH_INLINE void ShadePixels(const VignetteInfo* info, A_long x0, A_long y, int n,
                                const PF_PixelFloat* in, float* w, PF_PixelFloat* out) {
  if (!(info->mix > 0.0f)) {
    for (int i = 0; i < n; ++i) out[i] = in[i];
    return;
  }
  if (!info->grade) {
    for (int i = 0; i < n; ++i) {
      out[i] = in[i];
      FinishPixel(info, &in[i], &out[i]);
    }
    return;
  }
  for (int i = 0; i < n; ++i) w[i] = WindowWeight(info, x0 + i, y);
  for (int i = 0; i < n; ++i) GradeChannels<false>(info, w[i], &in[i], nullptr, &out[i]);
  for (int i = 0; i < n; ++i) ApplySaturation(info, w[i], &out[i]);
  for (int i = 0; i < n; ++i) FinishPixel(info, &in[i], &out[i]);
}

}  // namespace shade
