// Premiere Pro float frames eight pixels at a time, on processors with AVX2.
//
// Why the pixels are the same: every lane runs the steps of ShadePixel.h with the same IEEE
// single and double operations in the same order (no fused multiply-add, no reciprocal
// estimates, correctly rounded square roots and divisions), so a lane computes the very bits
// the one-pixel path computes. The lanes cover the common case only: an ellipse window,
// ordinary pixel values, the fast pow's domain. A channel whose power the fast bounds do not
// settle takes its value from the one-pixel grading functions, a pow falloff takes its mask
// value from FalloffMask, and a pixel the lanes do not cover (a channel that is not a finite
// number, colours the HSB step treats specially) is shaded again through ShadePixel, which
// overwrites what the lanes wrote.
#pragma once

#include "host/AE_Effect.h"
#include "effect/VignetteInfo.h"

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

// Fills *frame for a frame of this record and tells whether ShadeRow serves it: an ellipse
// window, grading on with Mix above 0, the host's pow agreeing with the fast bounds, and AVX2.
// The record must outlive the frame's rows.
bool Prepare(const VignetteInfo& info, Frame* frame);

// Row y of a float frame, `width` pixels: input red, green and blue clamped at black first when
// info.clampInBlack is on, alpha copied as read. in and out may be the same pixels.
void ShadeRow(const Frame& frame, A_long y, A_long width, const PixelBGRA32f* in,
              PixelBGRA32f* out);

}  // namespace lanes
