#include "effect/WeightPass.h"

#include <new>

#include "effect/FloatLanes.h"

bool NeedsWeights(const VignetteInfo& info) { return info.grade && info.mix > 0.0f; }

bool PrepareWeights(VignetteInfo* info, A_long width, A_long height, FrameWeights* weights) {
  info->weights = nullptr;
  if (width <= 0 || height <= 0) return false;
  const A_long runs = (width + kWeightRun - 1) / kWeightRun;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  weights->w.reset(new (std::nothrow) float[pixels]);
  weights->written.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(runs) *
                                                          static_cast<std::size_t>(height)]());
  if (!weights->w || !weights->written) return false;
  weights->info = info;
  weights->width = width;
  weights->height = height;
  weights->runsPerRow = runs;
  weights->inLanes = lanes::WeightsInLanes(*info);
  info->weights = weights;
  return true;
}

namespace {

// The run that starts at (x, y); every other pixel's call returns at once.
void WeightRun(void* refcon, A_long x, A_long y) {
  auto* b = static_cast<FrameWeights*>(refcon);
  if (x % kWeightRun != 0 || x < 0 || y < 0 || x >= b->width || y >= b->height) return;
  const int n = static_cast<int>(b->width - x < kWeightRun ? b->width - x : kWeightRun);
  const std::size_t row = static_cast<std::size_t>(y);
  float* w = b->w.get() + row * static_cast<std::size_t>(b->width) + static_cast<std::size_t>(x);
  if (b->inLanes) {
    lanes::Weights(*b->info, x, y, n, w);
  } else {
    for (int i = 0; i < n; ++i) w[i] = WindowWeight(b->info, x + i, y);
  }
  b->written[row * static_cast<std::size_t>(b->runsPerRow) +
             static_cast<std::size_t>(x / kWeightRun)] = 1;
}

}  // namespace

PF_Err WeightPass8(void* refcon, A_long x, A_long y, PF_Pixel*, PF_Pixel*) {
  WeightRun(refcon, x, y);
  return PF_Err_NONE;
}

PF_Err WeightPass16(void* refcon, A_long x, A_long y, PF_Pixel16*, PF_Pixel16*) {
  WeightRun(refcon, x, y);
  return PF_Err_NONE;
}
