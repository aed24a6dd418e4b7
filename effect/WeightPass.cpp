#include "effect/WeightPass.h"

#include <new>

#include "effect/Levels.h"
#include "effect/PowLanes.h"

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
      weights->levels16.reset(new (std::nothrow) A_u_short[4 * pixels]);
    else
      weights->levels8.reset(new (std::nothrow) A_u_char[4 * pixels]);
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

// Pixels x0 .. x0 + n - 1 of the row whose pixel 0 is `first`, as the float lanes take them.
void RowToFloat(FirstPassKind kind, const void* first, A_long x0, A_long n, PixelBGRA32f* src) {
  for (A_long i = 0; i < n; ++i) {
    const A_long x = x0 + i;
    if (kind == FirstPassKind::BGRA8) {
      const A_u_char* p = static_cast<const A_u_char*>(first) + 4 * x;  // blue, green, red, alpha
      src[i] = FromLevels<A_u_char>(p[3], p[2], p[1], p[0]);
    } else if (kind == FirstPassKind::ARGB8) {
      const PF_Pixel& p = static_cast<const PF_Pixel*>(first)[x];
      src[i] = FromLevels<A_u_char>(p.alpha, p.red, p.green, p.blue);
    } else {
      const PF_Pixel16& p = static_cast<const PF_Pixel16*>(first)[x];
      src[i] = FromLevels<A_u_short>(p.alpha, p.red, p.green, p.blue);
    }
  }
}

// The shaded pixels' levels (levels::FromFloat of each channel): blue, green, red, and a
// fourth sample in the alpha's place that nothing reads, a pixel.
template <class Channel>
void FloatToRow(const PixelBGRA32f* dst, A_long n, Channel* o) {
  for (A_long i = 0; i < n; ++i) {
    o[4 * i] = levels::FromFloat<Channel>(dst[i].blue);
    o[4 * i + 1] = levels::FromFloat<Channel>(dst[i].green);
    o[4 * i + 2] = levels::FromFloat<Channel>(dst[i].red);
  }
}

#if OVALITH_LANES
// The same conversions two pixels at a time, eight samples side by side. In: an 8-bit sample's
// float is the quotient of the same IEEE division as levels::kFrom8's (v / 255, correctly
// rounded both ways); a 16-bit sample's is exact (a power of two). Out: levels::FromFloat's
// steps, lane by lane: v = c * white in float; v > 0 false (NaN too) gives 0; else the
// truncation of the smaller of v and white, which is white at or above it. The levels are
// packed with unsigned saturation, which none reaches (white is at most 32768); the alpha's
// place gets its lane's level, unread.
LANES_AVX2 void RowToFloatAvx2(FirstPassKind kind, const void* first, A_long x0, A_long n,
                               PixelBGRA32f* src) {
  // Each pixel's samples reversed into blue, green, red, alpha (BGRA8 is in that order).
  const __m128i reverse8 = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i reverse16 = _mm_setr_epi8(6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13, 10, 11, 8, 9);
  const __m256 white8 = _mm256_set1_ps(levels::kWhite8);
  const __m256 scale16 = _mm256_set1_ps(1.0f / levels::kWhite16);
  A_long i = 0;
  for (; n - i >= 2; i += 2) {
    const A_long x = x0 + i;
    __m256 f;
    if (kind == FirstPassKind::ARGB16) {
      __m128i v = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(static_cast<const PF_Pixel16*>(first) + x));
      v = _mm_shuffle_epi8(v, reverse16);
      f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v)), scale16);
    } else {
      __m128i v = _mm_loadl_epi64(
          reinterpret_cast<const __m128i*>(static_cast<const A_u_char*>(first) + 4 * x));
      if (kind == FirstPassKind::ARGB8) v = _mm_shuffle_epi8(v, reverse8);
      f = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), white8);
    }
    _mm256_storeu_ps(reinterpret_cast<float*>(src + i), f);
  }
  RowToFloat(kind, first, x0 + i, n - i, src + i);
}

template <class Channel>
LANES_AVX2 void FloatToRowAvx2(const PixelBGRA32f* dst, A_long n, Channel* o) {
  const float whiteLevel = levels::kWhite<Channel>;
  const __m256 white = _mm256_set1_ps(whiteLevel);
  A_long i = 0;
  for (; n - i >= 2; i += 2) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(dst + i)), white);
    const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256i t = _mm256_and_si256(_mm256_cvttps_epi32(_mm256_min_ps(v, white)),
                                       _mm256_castps_si256(positive));
    // Two pixels' eight levels as 16-bit samples, in order, in the low half.
    const __m128i words =
        _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(t, t), 0x08));
    Channel* to = o + 4 * i;
    if (sizeof(Channel) == 2)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), words);
    else
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(words, words));
  }
  FloatToRow(dst + i, n - i, o + 4 * i);
}
#endif

// Row y's output levels from its input pixels, `first` being pixel 0.
template <class Channel>
void ShadeLevelsRow(FrameWeights* b, A_long y, const void* first, Channel* out) {
  PixelBGRA32f src[kRun], dst[kRun];
  for (A_long x0 = 0; x0 < b->shadedWidth; x0 += kRun) {
    const A_long n = b->shadedWidth - x0 < kRun ? b->shadedWidth - x0 : kRun;
    Channel* o = out + 4 * static_cast<std::size_t>(x0);
#if OVALITH_LANES
    // The float lanes serve the frame only where the processor has AVX2.
    RowToFloatAvx2(b->kind, first, x0, n, src);
    lanes::ShadeSpan(b->frame, x0, y, n, src, dst);
    FloatToRowAvx2(dst, n, o);
#else
    RowToFloat(b->kind, first, x0, n, src);
    lanes::ShadeSpan(b->frame, x0, y, n, src, dst);
    FloatToRow(dst, n, o);
#endif
  }
}

// Row y, from the call for its first pixel; every other pixel's call returns at once.
void FirstPassRow(void* refcon, A_long x, A_long y, const void* in) {
  auto* b = static_cast<FrameWeights*>(refcon);
  if (x != 0 || y < 0 || y >= b->height) return;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(b->width);
  if (b->levels16)
    ShadeLevelsRow<A_u_short>(b, y, in, b->levels16.get() + 4 * row);
  else if (b->levels8)
    ShadeLevelsRow<A_u_char>(b, y, in, b->levels8.get() + 4 * row);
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
