// The float core: window weight, grading with the inside set, the outside set or their blend,
// saturation through HSB, Mix and the output clamps. The host's pow and the HSB round trip
// are reached only where they can change the value.
#include "Blend.h"
#include "BlendCore.h"

#include <cmath>

#include "BlendingModes.h"
#include "Ovalith.h"

namespace {

using PowFunc = PF_FpLong (*)(PF_FpLong, PF_FpLong);

// One channel's offset, exponent (1 / gamma) and gain.
struct ChannelSet {
  float offset, invGamma, gain;
};

// Exact comparisons: a NaN anywhere makes the set count as not the identity.
bool IsIdentity(const ChannelSet& s) {
  return s.offset == 0.0f && s.invGamma == 1.0f && s.gain == 1.0f;
}

// The parameters are blended, not two graded results; exponents blend, not gammas.
ChannelSet BlendSets(const ChannelSet& outside, const ChannelSet& inside, float w) {
  const float ow = 1.0f - w;
  return ChannelSet{outside.offset * ow + inside.offset * w,
                    outside.invGamma * ow + inside.invGamma * w,
                    outside.gain * ow + inside.gain * w};
}

// o + g * c^e, formed in double and rounded once.
float ApplyLegacy(float c, const ChannelSet& s, PowFunc pow) {
  const double graded =
      static_cast<double>(s.offset) +
      static_cast<double>(s.gain) * pow(static_cast<double>(c), static_cast<double>(s.invGamma));
  return static_cast<float>(graded);
}

// (g * c + o)^e; with clampInBlack a negative (or NaN) base becomes 0 before the power.
float ApplyCdl(float c, const ChannelSet& s, bool clampInBlack, PowFunc pow) {
  double base = s.gain * c + s.offset;
  if (clampInBlack) base = std::fmax(base, 0.0);
  return static_cast<float>(pow(base, static_cast<double>(s.invGamma)));
}

float GradeChannel(const VignetteInfo* info, int k, float w, float c) {
  const ChannelSet inside{info->inOffset[k], info->inInvGamma[k], info->inGain[k]};
  const ChannelSet outside{info->outOffset[k], info->outInvGamma[k], info->outGain[k]};
  ChannelSet set;
  if (w == 1.0f) {
    if (IsIdentity(inside)) return c;
    set = inside;
  } else if (w == 0.0f) {
    if (IsIdentity(outside)) return c;
    set = outside;
  } else {
    if (IsIdentity(inside) && IsIdentity(outside)) return c;
    set = BlendSets(outside, inside, w);
  }
  const PowFunc pow = info->inData->utils->ansi.pow;
  return info->colorModel == COLOR_MODEL_LEGACY ? ApplyLegacy(c, set, pow)
                                                : ApplyCdl(c, set, info->clampInBlack, pow);
}

// Scales the saturation of *out (graded) by the factor for w; no limit at 1.
void ApplySaturation(const VignetteInfo* info, float w, PF_PixelFloat* out) {
  float factor;
  if (w == 1.0f) {
    if (info->inSaturation == 1.0f) return;
    factor = info->inSaturation;
  } else if (w == 0.0f) {
    if (info->outSaturation == 1.0f) return;
    factor = info->outSaturation;
  } else {
    if (info->inSaturation == 1.0f && info->outSaturation == 1.0f) return;
    factor = w * info->inSaturation + (1.0f - w) * info->outSaturation;
  }
  PF_PixelFloat_HSB hsb = RGB2HSB(out->red, out->green, out->blue);
  hsb.saturation *= factor;
  const float alpha = out->alpha;
  *out = HSB2RGB(&hsb);
  out->alpha = alpha;
}

}  // namespace

void GradeAndSaturate(const VignetteInfo* info, A_long x, A_long y, const PF_PixelFloat* in,
                      PF_PixelFloat* out) {
  const float w = WindowWeight(info, x, y);
  out->red = GradeChannel(info, 1, w, in->red);
  out->green = GradeChannel(info, 2, w, in->green);
  out->blue = GradeChannel(info, 3, w, in->blue);
  ApplySaturation(info, w, out);
}

void Blend_Float(void* refcon, A_long x, A_long y, const PF_PixelFloat* in, PF_PixelFloat* out) {
  ShadeFloat(static_cast<const VignetteInfo*>(refcon), x, y, in, out);
}
