#include "effect/WeightPass.h"

#include <new>

#include "effect/Levels.h"

bool NeedsWeights(const VignetteInfo& info) { return info.grade && info.mix > 0.0f; }

bool PrepareWeights(VignetteInfo* info, FirstPassKind kind, A_long width, A_long height,
                    A_long inputWidth, FrameWeights* weights) {
  info->weights = nullptr;
  if (width <= 0 || height <= 0) return false;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  weights->rowInput.reset(new (std::nothrow) const void*[static_cast<std::size_t>(height)]());
  if (!weights->rowInput) return false;
  if (lanes::Prepare(*info, &weights->frame)) {
    if (kind == FirstPassKind::ARGB16)
      weights->levels16.reset(new (std::nothrow) A_u_short[3 * pixels]);
    else
      weights->levels8.reset(new (std::nothrow) A_u_char[3 * pixels]);
    if (!weights->levels8 && !weights->levels16) return false;
    weights->shadedWidth = inputWidth < width ? inputWidth : width;
  } else {
    weights->w.reset(new (std::nothrow) float[pixels]);
    if (!weights->w) return false;
    weights->inLanes = lanes::WeightsInLanes(*info);
  }
  weights->info = info;
  weights->kind = kind;
  weights->width = width;
  weights->height = height;
  info->weights = weights;
  return true;
}

PF_LRect WeightPassArea(A_long height) { return PF_LRect{0, 0, 1, height}; }

namespace {

// In runs, so that a run's scratch and its stretch of the buffers stay in the cache.
constexpr A_long kRun = 256;

void WeightRow(FrameWeights* b, A_long y) {
  float* w = b->w.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(b->width);
  for (A_long x0 = 0; x0 < b->width; x0 += kRun) {
    const int n = static_cast<int>(b->width - x0 < kRun ? b->width - x0 : kRun);
    if (b->inLanes) {
      lanes::Weights(*b->info, x0, y, n, w + x0);
    } else {
      for (int i = 0; i < n; ++i) w[x0 + i] = WindowWeight(b->info, x0 + i, y);
    }
  }
}

// The adapters' conversion of one input pixel (levels::ToFloat), into the float lanes' pixel.
template <class Channel>
PixelBGRA32f FromLevels(Channel alpha, Channel red, Channel green, Channel blue) {
  return PixelBGRA32f{levels::ToFloat(blue), levels::ToFloat(green), levels::ToFloat(red),
                      levels::ToFloat(alpha)};
}

// Row y's output levels from its input pixels, `first` being pixel 0.
template <class Channel>
void ShadeLevelsRow(FrameWeights* b, A_long y, const void* first, Channel* out) {
  PixelBGRA32f src[kRun], dst[kRun];
  for (A_long x0 = 0; x0 < b->shadedWidth; x0 += kRun) {
    const A_long n = b->shadedWidth - x0 < kRun ? b->shadedWidth - x0 : kRun;
    for (A_long i = 0; i < n; ++i) {
      const A_long x = x0 + i;
      if (b->kind == FirstPassKind::BGRA8) {
        const A_u_char* p = static_cast<const A_u_char*>(first) + 4 * x;  // blue, green, red, alpha
        src[i] = FromLevels<A_u_char>(p[3], p[2], p[1], p[0]);
      } else if (b->kind == FirstPassKind::ARGB8) {
        const PF_Pixel& p = static_cast<const PF_Pixel*>(first)[x];
        src[i] = FromLevels<A_u_char>(p.alpha, p.red, p.green, p.blue);
      } else {
        const PF_Pixel16& p = static_cast<const PF_Pixel16*>(first)[x];
        src[i] = FromLevels<A_u_short>(p.alpha, p.red, p.green, p.blue);
      }
    }
    lanes::ShadeSpan(b->frame, x0, y, n, src, dst);
    Channel* o = out + 3 * static_cast<std::size_t>(x0);
    for (A_long i = 0; i < n; ++i) {
      o[3 * i] = levels::FromFloat<Channel>(dst[i].red);
      o[3 * i + 1] = levels::FromFloat<Channel>(dst[i].green);
      o[3 * i + 2] = levels::FromFloat<Channel>(dst[i].blue);
    }
  }
}

// Row y, from the call for its first pixel; every other pixel's call returns at once.
void FirstPassRow(void* refcon, A_long x, A_long y, const void* in) {
  auto* b = static_cast<FrameWeights*>(refcon);
  if (x != 0 || y < 0 || y >= b->height) return;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(b->width);
  if (b->levels16)
    ShadeLevelsRow<A_u_short>(b, y, in, b->levels16.get() + 3 * row);
  else if (b->levels8)
    ShadeLevelsRow<A_u_char>(b, y, in, b->levels8.get() + 3 * row);
  else
    WeightRow(b, y);
  b->rowInput[y] = in;
}

}  // namespace

PF_Err WeightPass8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel*) {
  FirstPassRow(refcon, x, y, in);
  return PF_Err_NONE;
}

PF_Err WeightPass16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16*) {
  FirstPassRow(refcon, x, y, in);
  return PF_Err_NONE;
}
