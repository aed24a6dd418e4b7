#include "effect/WeightPass.h"

#include <new>

#include "effect/FloatLanes.h"

bool NeedsWeights(const VignetteInfo& info) { return info.grade && info.mix > 0.0f; }

bool PrepareWeights(VignetteInfo* info, A_long width, A_long height, FrameWeights* weights) {
  info->weights = nullptr;
  if (width <= 0 || height <= 0) return false;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  weights->w.reset(new (std::nothrow) float[pixels]);
  weights->written.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(height)]());
  if (!weights->w || !weights->written) return false;
  weights->info = info;
  weights->width = width;
  weights->height = height;
  weights->inLanes = lanes::WeightsInLanes(*info);
  info->weights = weights;
  return true;
}

PF_LRect WeightPassArea(A_long height) { return PF_LRect{0, 0, 1, height}; }

namespace {

// Row y, from the call for its first pixel; every other pixel's call returns at once.
void WeightRow(void* refcon, A_long x, A_long y) {
  auto* b = static_cast<FrameWeights*>(refcon);
  if (x != 0 || y < 0 || y >= b->height) return;
  float* w = b->w.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(b->width);
  // In runs, so that a long row keeps its stretch of the buffer in the cache.
  constexpr A_long kRun = 256;
  for (A_long x0 = 0; x0 < b->width; x0 += kRun) {
    const int n = static_cast<int>(b->width - x0 < kRun ? b->width - x0 : kRun);
    if (b->inLanes) {
      lanes::Weights(*b->info, x0, y, n, w + x0);
    } else {
      for (int i = 0; i < n; ++i) w[x0 + i] = WindowWeight(b->info, x0 + i, y);
    }
  }
  b->written[y] = 1;
}

}  // namespace

PF_Err WeightPass8(void* refcon, A_long x, A_long y, PF_Pixel*, PF_Pixel*) {
  WeightRow(refcon, x, y);
  return PF_Err_NONE;
}

PF_Err WeightPass16(void* refcon, A_long x, A_long y, PF_Pixel16*, PF_Pixel16*) {
  WeightRow(refcon, x, y);
  return PF_Err_NONE;
}
