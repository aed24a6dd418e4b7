// Per-pixel shading. Blend_Float is the one float core (window mask, grading, saturation, mix,
// clamps); the other three are adapters for integer pixels with the host iterators'
// signature. refcon is the frame's VignetteInfo; x, y are the output pixel's column and row.
// All are pure functions of the record and the pixel and may run on many threads at once.
//
// Edge rules: w is finite for every record, also one built from NaN, infinite or zero sizes
// or scale factors (a position the window test cannot decide counts as outside). Grading
// follows pow's rules, so out-of-range grading values may give NaN or infinite float
// channels; the integer adapters write NaN and anything at or below 0 as 0, anything at or
// above white as white, and truncate the rest.
#pragma once

#include "AE_Effect.h"
#include "VignetteInfo.h"

// The falloff curve chosen by info->falloff, at t in the feather band (0 inner, 1 outer edge).
// Values outside the popup's choices are Linear. Gamma 2.2 and Gaussian take a t below 0 as 0.
double alphaFunct(const VignetteInfo* info, double t);

// Inside weight w of pixel (x, y): 1 where the inside correction applies fully, 0 outside.
float WindowWeight(const VignetteInfo* info, A_long x, A_long y);

// in and out must be distinct pixels.
void Blend_Float(void* refcon, A_long x, A_long y, const PF_PixelFloat* in, PF_PixelFloat* out);

PF_Err Blend_8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
PF_Err Blend_16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out);
// Premiere Pro 8-bit BGRA: bytes blue, green, red, alpha, handed over typed as PF_Pixel.
PF_Err Blend_BGRA_4444_8u(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
