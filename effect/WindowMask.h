// The window mask: how much of the inside correction applies at a pixel. m is 0 inside the
// inner shape, rises across the feather band by the falloff curve and is 1 on and outside the
// outer shape; the inside weight w is 1 - m, or m when inverted. Reads only the record and the
// pixel's position, never its colour; pure, safe on any number of threads.
//
// Edge rule: w is in 0..1 for every record, also one built from negative, NaN, infinite, zero
// or huge sizes or scale factors (a position the window test cannot decide counts as outside,
// band values are held to 0..1).
#pragma once

#include "host/AE_Effect.h"
#include "effect/VignetteInfo.h"

// The falloff curve chosen by info->falloff, at t in the feather band (0 inner, 1 outer edge),
// in double with the C library's pow. Values outside the popup's choices are Linear. Gamma 2.2
// and Gaussian take a t below 0 as 0.
double alphaFunct(const VignetteInfo* info, double t);

// The mask value m at band position t as the mask takes it: alphaFunct(t) rounded to float,
// a value that is not a finite number settled to an edge (+inf and NaN to 1, -inf to 0), and
// the value held to 0..1.
// With info->fastCurves the powers of the curves come from exactpow where that gives the
// same m.
float FalloffMask(const VignetteInfo* info, double t);

// Inside weight w of buffer pixel (x, y): 1 where the inside correction applies fully, 0
// where the outside one does. With info->fastCurves the curves' powers come from exactpow
// wherever that gives the same float w.
float WindowWeight(const VignetteInfo* info, A_long x, A_long y);
