// The plain per-pixel path (see PlainShading.cpp): the reference for the render's own
// functions, with the same signatures in namespace plain.
#pragma once

#include "BlendingModes.h"
#include "effect/VignetteInfo.h"
#include "host/AE_Effect.h"

namespace plain {

double alphaFunct(const VignetteInfo* info, double t);
float WindowWeight(const VignetteInfo* info, A_long x, A_long y);
// The mask as it was before band values were held to 0..1: beyond it by roundings for sound
// windows, far beyond for windows of no sound size.
float UnboundedWindowWeight(const VignetteInfo* info, A_long x, A_long y);
PF_PixelFloat_HSB RGB2HSB(PF_FpShort red, PF_FpShort green, PF_FpShort blue);
PF_PixelFloat HSB2RGB(const PF_PixelFloat_HSB* hsb);
void Blend_Float(void* refcon, A_long x, A_long y, const PF_PixelFloat* in, PF_PixelFloat* out);
PF_Err Blend_8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
PF_Err Blend_16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out);
PF_Err Blend_BGRA_4444_8u(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
// One pixel of a Premiere Pro float frame (blue, green, red, alpha) as the render's own loop
// shades it: input black clamp, Blend_Float, alpha copied.
void ShadeBGRA32f(const VignetteInfo* info, A_long x, A_long y, const float in[4], float out[4]);

}  // namespace plain
