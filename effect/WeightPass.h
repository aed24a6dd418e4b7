// The frame's inside weights in a pass of their own, before the shading pass: the render hands
// the host's iterator WeightPass8 (or WeightPass16) first, over an area of the output's first
// column only, so that the host calls it once per row (on its threads, row by row); that call
// computes the whole row's weights into the frame's buffer, with the weight lanes where the
// processor has them (FloatLanes.h). The per-pixel functions then read w from the buffer
// (PixelWeight) instead of computing it pixel by pixel.
//
// Why the weights are the same: the buffer holds WindowWeight's own values (the lanes give
// those bit for bit), each row written by one call only (the one for its first pixel; a host
// that walks more of the row than the area asks gets nothing more written), and read only after
// the first iteration has returned. A pixel whose row was not written (a host that skipped
// it) or that lies outside the buffer computes WindowWeight itself.
//
// The buffer belongs to the render call: 4 bytes a pixel and a byte a row, freed when the call
// returns. Nothing is kept from one frame to the next.
#pragma once

#include <cstddef>
#include <memory>

#include "effect/Inline.h"
#include "effect/VignetteInfo.h"
#include "effect/WindowMask.h"
#include "host/AE_Effect.h"

struct FrameWeights {
  const VignetteInfo* info = nullptr;
  A_long width = 0, height = 0;
  bool inLanes = false;
  std::unique_ptr<float[]> w;                // width x height, row by row
  std::unique_ptr<unsigned char[]> written;  // one per row, zero until written
};

// Whether the frame's shading reads weights at all: grading on, Mix above 0.
bool NeedsWeights(const VignetteInfo& info);

// Makes the buffers for an output of width x height and points info->weights at them; false
// (and info->weights left null) when the memory cannot be had or the size is empty. weights
// must outlive both iterations.
bool PrepareWeights(VignetteInfo* info, A_long width, A_long height, FrameWeights* weights);

// The area the first pass iterates: the first column of every row of an output of that height.
PF_LRect WeightPassArea(A_long height);

// The first pass's pixel functions; refcon is the FrameWeights. They never write pixels.
PF_Err WeightPass8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);
PF_Err WeightPass16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out);

// w of pixel (x, y): from the buffer where the first pass wrote its row, else WindowWeight.
OVALITH_INLINE float PixelWeight(const VignetteInfo* info, A_long x, A_long y) {
  if (const FrameWeights* b = info->weights) {
    if (x >= 0 && y >= 0 && x < b->width && y < b->height && b->written[y])
      return b->w[static_cast<std::size_t>(y) * static_cast<std::size_t>(b->width) +
                  static_cast<std::size_t>(x)];
  }
  return WindowWeight(info, x, y);
}
