// Per-pixel shading. Blend_Float is the one float core (window mask, grading, saturation, mix,
// clamps; its steps are in ShadePixel.h); the other three are adapters for integer pixels with
// the host iterators' signature. refcon is the frame's VignetteInfo; x, y are the output
// pixel's column and row. All are pure functions of the record and the pixel and may run on
// many threads at once.
//
// Edge rules: w is finite for every record (WindowMask.h). Grading follows pow's rules, so
// out-of-range grading values may give NaN or infinite float channels; the integer adapters
// write NaN and anything at or below 0 as 0, anything at or above white as white, and
// truncate the rest.
#pragma once

#include "effect/VignetteInfo.h"
#include "effect/WindowMask.h"
#include "host/AE_Effect.h"

// in and out must be distinct pixels.
void Blend_Float(void* refcon, A_long x, A_long y, const PF_PixelFloat* in, PF_PixelFloat* out);

PF_Err Blend_8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
PF_Err Blend_16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out);
// Premiere Pro 8-bit BGRA: bytes blue, green, red, alpha, handed over typed as PF_Pixel.
PF_Err Blend_BGRA_4444_8u(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
