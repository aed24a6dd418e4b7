// The first pass of an integer frame that grades: the render hands the host's iterator
// WeightPass8 (or WeightPass16) first, over an area of the output's first column only, so that
// the host calls it once per row (on its threads, row by row), with the row's first input
// pixel. What that call computes for the whole row:
// - where the float lanes serve the frame (lanes::Prepare): the row's output levels, its input
//   levels converted as the adapters convert them and shaded by the float frames' lanes
//   (ShadeSpan), eight pixels side by side, HSB included; the shading pass then copies a
//   pixel's levels (ShadedLevels) instead of shading it;
// - otherwise the row's inside weights (the weight lanes where the processor has them), which
//   the shading pass reads (PixelWeight) instead of computing w pixel by pixel.
//
// Why the pixels are the same: an adapter's result is FromFloat of the float core's value for
// the converted pixel (the level tables give the core's own values), and the lanes compute the
// core's bits (FloatLanes.h); the float loop's input black clamp changes no level, none being
// negative. The weights are WindowWeight's own. Each row is written by one call only (the one
// for its first pixel; a host that walks more of the row than the area asks gets nothing more
// written) and read only after the first iteration has returned. The shading pass takes a
// row's levels only for a pixel whose input is the very pixel the first pass read (its address
// is the row's first pixel's plus x); any other pixel, one of a row that was not written, and
// one outside the buffer are shaded as without the pass.
//
// The buffers belong to the render call (4 samples a pixel, or 4 bytes a pixel of weights,
// and a pointer a row), freed when the call returns. Nothing is kept from one frame to the next.
#pragma once

#include <cstddef>
#include <memory>

#include "effect/FloatLanes.h"
#include "effect/Inline.h"
#include "effect/VignetteInfo.h"
#include "effect/WindowMask.h"
#include "host/AE_Effect.h"

enum class FirstPassKind { ARGB8, ARGB16, BGRA8 };

struct FrameWeights {
  const VignetteInfo* info = nullptr;
  FirstPassKind kind = FirstPassKind::ARGB8;
  A_long width = 0, height = 0;
  A_long shadedWidth = 0;      // the rows' pixels the first pass shades: within both worlds
  bool inLanes = false;        // weights: the weight lanes serve the frame
  lanes::Frame frame{};        // rows shaded in the float lanes
  std::unique_ptr<float[]> w;  // weights: width x height, row by row; or null
  std::unique_ptr<A_u_char[]> levels8;      // shaded rows, 8 bits: blue, green, red, unused
  std::unique_ptr<A_u_short[]> levels16;    // shaded rows, 16 bits
  std::unique_ptr<const void*[]> rowInput;  // a row's first input pixel once written, else null
};

// Whether the frame's shading reads weights at all: grading on, Mix above 0.
bool NeedsWeights(const VignetteInfo& info);

// Makes the buffers for an output of width x height (input rows of inputWidth pixels) and
// points info->weights at them; false (and info->weights left null) when the memory cannot be
// had or the size is empty. weights must outlive both iterations.
bool PrepareWeights(VignetteInfo* info, FirstPassKind kind, A_long width, A_long height,
                    A_long inputWidth, FrameWeights* weights);

// The area the first pass iterates: the first column of every row of an output of that height.
PF_LRect WeightPassArea(A_long height);

// The first pass's pixel functions; refcon is the FrameWeights. They never write pixels.
PF_Err WeightPass8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
PF_Err WeightPass16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out);

// w of pixel (x, y): from the buffer where the first pass wrote its row's weights, else
// WindowWeight.
OVALITH_INLINE float PixelWeight(const VignetteInfo* info, A_long x, A_long y) {
  if (const FrameWeights* b = info->weights) {
    if (b->w && x >= 0 && y >= 0 && x < b->width && y < b->height && b->rowInput[y])
      return b->w[static_cast<std::size_t>(y) * static_cast<std::size_t>(b->width) +
                  static_cast<std::size_t>(x)];
  }
  return WindowWeight(info, x, y);
}

// The blue, green and red output levels the first pass computed for pixel (x, y) whose input
// is at `in` (four samples a pixel, the fourth unread), or null.
template <class Channel>
OVALITH_INLINE const Channel* ShadedLevels(const VignetteInfo* info, A_long x, A_long y,
                                           const void* in, std::size_t pixelBytes) {
  const FrameWeights* b = info->weights;
  if (!b || x < 0 || y < 0 || x >= b->shadedWidth || y >= b->height) return nullptr;
  const void* first = b->rowInput[y];
  if (!first || static_cast<const char*>(first) + static_cast<std::size_t>(x) * pixelBytes !=
                    static_cast<const char*>(in))
    return nullptr;
  const Channel* levels = sizeof(Channel) == 1
                              ? reinterpret_cast<const Channel*>(b->levels8.get())
                              : reinterpret_cast<const Channel*>(b->levels16.get());
  if (!levels) return nullptr;
  return levels + 4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(b->width) +
                       static_cast<std::size_t>(x));
}
