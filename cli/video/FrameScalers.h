// The scaler contexts the frame conversions use: the planar RGB formats between the scaler and
// the render, one context made for a size, pair of formats, matrix and ranges and kept while
// they stay.
#pragma once

#include "cli/video/FrameConvert.h"

namespace ovalith::video {

// FFmpeg's colour matrix as the scaler names it (BT.709 for any it does not know).
int SwsColorspace(AVColorSpace m);
// Planar RGB at the given sample layout: the form frames take between the scaler and Images.
AVPixelFormat PlanarFor(int bits, bool isFloat, bool alpha);
ScalerKey Key(int w, int h, AVPixelFormat src, AVPixelFormat dst, int cs, int srcFull, int dstFull,
              int threads = 1);
// A context for K; RunError where FFmpeg cannot convert between its formats.
SwsContext* MakeScaler(const ScalerKey& k);
// CACHE when it was made for K, else a new one for K in its place.
SwsContext* Scaler(SwsContext*& cache, ScalerKey& cachedKey, const ScalerKey& k);

}  // namespace ovalith::video
