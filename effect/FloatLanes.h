// Premiere Pro float frames eight pixels at a time, on processors with AVX2; also the rows of
// integer frames, converted to floats, in their first pass (WeightPass.h).
//
// Why the pixels are the same: every lane runs the steps of ShadePixel.h with the same IEEE
// single and double operations in the same order (no fused multiply-add, no reciprocal
// estimates, correctly rounded square roots and divisions), so a lane computes the very bits
// the one-pixel path computes. The lanes cover the common case only: an ellipse window,
// ordinary pixel values, the fast pow's domain. A channel whose power the fast bounds do not
// settle takes its value from the one-pixel grading functions (an input +0 on either side from
// the frame's value for +0, which those functions computed), a pow falloff whose bounds the
// lanes do not settle (CurveHalf in FloatLanes.cpp) takes its mask value from FalloffMask, an
// exponent of exactly 1 takes ApplySet's shortcut (PowLanes.h), and a pixel whose colour the
// HSB step treats specially (a -0 or NaN channel, a saturation that is not finite, a hue
// outside the sectors) is shaded through ShadePixel instead. The same weight lanes fill the
// integer frames' first pass (Weights, WeightPass.h).
#pragma once

#include "effect/VignetteInfo.h"
#include "host/AE_Effect.h"

namespace shade {
struct ChannelSet;
}

// Premiere Pro's float pixels: four floats in memory order blue, green, red, alpha.
struct PixelBGRA32f {
  PF_FpShort blue, green, red, alpha;
};
static_assert(sizeof(PixelBGRA32f) == 16, "16 bytes per float pixel");

namespace lanes {

// What ShadeRow needs of a frame besides its record: the graded value of an input +0 for each
// side and channel (so that black pixels do not wait on the host's pow).
struct Frame {
  const VignetteInfo* info;
  float zeroGraded[2][4];
};

// Fills *frame for a frame of this record and tells whether ShadeRow serves it: on processors
// with AVX2, every frame that grades nothing (grading off or Mix 0), and graded frames of an
// ellipse window whose host's pow agrees with the fast bounds.
// The record must outlive the frame's rows.
bool Prepare(const VignetteInfo& info, Frame* frame);

// Row y of a float frame, `width` pixels: input red, green and blue clamped at black first when
// info.clampInBlack is on, alpha copied as read. in and out may be the same pixels.
void ShadeRow(const Frame& frame, A_long y, A_long width, const PixelBGRA32f* in,
              PixelBGRA32f* out);

// Pixels x0 to x0 + n - 1 of row y, as ShadeRow shades them; in and out point at pixel x0.
void ShadeSpan(const Frame& frame, A_long x0, A_long y, A_long n, const PixelBGRA32f* in,
               PixelBGRA32f* out);

// Whether Weights serves frames of this record: processors with AVX2, ellipse windows.
bool WeightsInLanes(const VignetteInfo& info);

// WindowWeight(&info, x + i, y) into w[i] for i below n, eight pixels at a time (the float
// frames' own weight lanes, the same values). Only where WeightsInLanes(info).
void Weights(const VignetteInfo& info, A_long x, A_long y, int n, float* w);

// shade::ApplySet(&info, set, c[i]) into out[i] for i below n, eight values at a time. Only
// where lanes::Available() (PowLanes.h) and info.fastPow.
void GradeValues(const VignetteInfo& info, const shade::ChannelSet& set, const float* c, float* out,
                 int n);

}  // namespace lanes
