// Coordinate transforms for the on-screen controls, between layer space (the layer's pixels,
// where parameter values live), composition space and frame space (the pixels of the window
// being drawn, where the pointer arrives). All mapping is done by the host's event callbacks;
// nothing here scales. Points are 16.16 PF_Fixed unless they are PF_Point whole pixels.
//
// Callback errors are not examined: a point keeps whatever its callback left in it. Only
// RotateFixedRect can fail: outside Premiere Pro it needs "PF ANSI Suite" and throws
// PF_Err_BAD_CALLBACK_PARAM when the host lacks it, before any corner changes.
//
// Arithmetic that could leave the 32-bit range (huge parameter values, far pointers) saturates
// instead of wrapping, so every input has a defined result.
#pragma once

#include <cstdint>
#include <limits>

#include "host/AE_Effect.h"
#include "host/AE_EffectUI.h"

// Four corners of a rectangle. The names keep the corner's place before any rotation; the
// order is the two top corners, then the two bottom ones (not a walk around the outline).
struct PF_FixedRectPoints {
  PF_FixedPoint top_left, top_right, bottom_left, bottom_right;
};
struct PF_RectPoints {
  PF_Point top_left, top_right, bottom_left, bottom_right;
};

// ---- defined conversions -------------------------------------------------------------------
// Real to 32-bit integer, truncated toward zero; out of range saturates, NaN gives 0.
inline A_long TruncToLong(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<A_long>::max();
  if (v <= -2147483648.0) return std::numeric_limits<A_long>::min();
  return static_cast<A_long>(v);
}
// A 64-bit intermediate back into 32 bits, saturating.
inline A_long SaturateLong(std::int64_t v) {
  if (v > std::numeric_limits<A_long>::max()) return std::numeric_limits<A_long>::max();
  if (v < std::numeric_limits<A_long>::min()) return std::numeric_limits<A_long>::min();
  return static_cast<A_long>(v);
}
inline A_long AddSat(A_long a, A_long b) { return SaturateLong(static_cast<std::int64_t>(a) + b); }
inline A_long SubSat(A_long a, A_long b) { return SaturateLong(static_cast<std::int64_t>(a) - b); }
// 16.16 to whole pixels, rounding down (an arithmetic shift).
inline A_long FixedToPixel(std::int64_t v) { return static_cast<A_long>(v >> 16); }

// ---- transforms ----------------------------------------------------------------------------
// Layer to frame, in place: layer_to_comp first in a composition window, then source_to_frame.
void Source2FramePoint(PF_InData* in_data, PF_EventExtra* extra, PF_FixedPoint* pt);

// The corners of a layer-space rectangle in frame space. All four corners pass layer_to_comp
// (composition window only) before any passes source_to_frame. The rectangle is overwritten
// with the converted left/top (from top_left), right (top_right) and bottom (bottom_right).
// Left and right pass through single precision first, so beyond 256 pixels they lose bits.
void Source2FrameRect(PF_InData* in_data, PF_EventExtra* extra, PF_FixedRect* rect,
                      PF_FixedRectPoints* corners);

// Frame to layer: a point transform. `in` is read before anything is written, so `in` and
// `out` may be the same. fixed_out gets the layer point in 16.16; out that point rounded down
// to whole pixels. The window type is not consulted.
using FrameToLayerFunc = void (*)(PF_InData* in_data, PF_EventExtra* extra, const PF_Point* in,
                                  PF_Point* out, PF_FixedPoint* fixed_out);
// Composition window: frame_to_source, then comp_to_layer.
void CompFrame2Layer(PF_InData* in_data, PF_EventExtra* extra, const PF_Point* in, PF_Point* out,
                     PF_FixedPoint* fixed_out);
// Layer window: frame_to_source.
void LayerFrame2Layer(PF_InData* in_data, PF_EventExtra* extra, const PF_Point* in, PF_Point* out,
                      PF_FixedPoint* fixed_out);

// Turns the four corners about origin by angle radians, clockwise on screen (y points down).
// Corners and origin must be in the same space; results truncate toward zero. Premiere Pro
// uses the C library's sin and cos, every other host those of "PF ANSI Suite".
//
// pixel_aspect (num / den of the layer's pixels) makes the turn one of square pixels, as the
// window is shaded: horizontal offsets are widened by it, turned, and narrowed again. The
// terms are arranged so that at 1, and at angle 0 for any value, the result is exactly that
// of a plain turn; a value that is not a positive finite number turns plainly.
void RotateFixedRect(PF_InData* in_data, PF_FixedRectPoints* corners, PF_FixedPoint origin,
                     float angle, float pixel_aspect = 1.0f);
