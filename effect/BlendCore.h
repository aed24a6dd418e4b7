// The outer steps of the float core, inline so that Blend_Float and the integer adapters
// share one definition and the common pixel (identity grading, Mix 0) costs no further call.
// The steps that need the window weight, grading and saturation, stay out of line.
#pragma once

#include "Ovalith.h"
#include "VignetteInfo.h"

// Window weight, then grading and saturation of *out from *in. Only for colour models 1, 2.
void GradeAndSaturate(const VignetteInfo* info, A_long x, A_long y, const PF_PixelFloat* in,
                      PF_PixelFloat* out);

inline float ApplyMix(float mix, float input, float graded) {
  return (1.0f - mix) * input + mix * graded;
}

// Comparisons leave a NaN channel as it is.
inline void ApplyOutputClamps(const VignetteInfo* info, PF_PixelFloat* out) {
  float* const channels[3] = {&out->red, &out->green, &out->blue};
  for (float* c : channels) {
    if (info->clampOutBlack && *c < 0.0f) *c = 0.0f;
    if (info->clampOutWhite && *c > 1.0f) *c = 1.0f;
  }
}

// Blend_Float's body; in and out must be distinct pixels.
inline void ShadeFloat(const VignetteInfo* info, A_long x, A_long y, const PF_PixelFloat* in,
                       PF_PixelFloat* out) {
  *out = *in;
  if (!(info->mix > 0.0f)) return;

  // The weight only chooses between parameter sets; when grading is the identity on both
  // sides its value cannot show, and the mask (a pow in the band) is skipped.
  if (!info->colorIsIdentity &&
      (info->colorModel == COLOR_MODEL_LEGACY || info->colorModel == COLOR_MODEL_CDL)) {
    GradeAndSaturate(info, x, y, in, out);
  }
  if (info->mix < 1.0f) {
    out->red = ApplyMix(info->mix, in->red, out->red);
    out->green = ApplyMix(info->mix, in->green, out->green);
    out->blue = ApplyMix(info->mix, in->blue, out->blue);
  }
  ApplyOutputClamps(info, out);
}
