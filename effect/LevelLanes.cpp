/*
 * Grades the red, green and blue of one integer pixel together and turns the results back into
 * levels. ShadeLevels fixes the channel width and runs Shade, which converts the levels to floats
 * and grades them through GradeSide at a weight of exactly 0 or 1, or through GradeBand at any
 * other weight. Saturation, Mix, the clamps and the truncation to levels then follow in that
 * order. The colours sit in lanes 1 to 3, so a lane's number is also the channel's index in the
 * record's arrays.
 */
#include "effect/LevelLanes.h"

#include "effect/Levels.h"
#include "effect/PowLanes.h"
#include "effect/ShadePixel.h"

namespace lanes {

#if OVALITH_LANES

namespace {

// Lane 0 carries the groups' common slot, whose values no output reads.
LANES_INLINE __m128 BlendParam(const float* outside, const float* inside, __m128 w, __m128 ow) {
  return _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(outside), ow), _mm_mul_ps(_mm_loadu_ps(inside), w));
}

// GradeChannels for a band weight: lanes 1 to 3 of the result.
LANES_INLINE __m128 GradeBand(const VignetteInfo* info, float w, __m128 c) {
  // Bit k stands for channel k, the same layout as the lane mask RoundedPower returns in done.
  // With only channel 2 an identity, active is 2 | 8 = 10. Bit 0 is never set, so lane 0 cannot
  // ask for the fallback below.
  const int active = (info->bandIdentity[1] ? 0 : 2) | (info->bandIdentity[2] ? 0 : 4) |
                     (info->bandIdentity[3] ? 0 : 8);
  if (!active) return c;
  const __m128 wv = _mm_set1_ps(w), ow = _mm_set1_ps(1.0f - w);
  const __m128 o = BlendParam(info->outOffset, info->inOffset, wv, ow);
  const __m128 e = BlendParam(info->outInvGamma, info->inInvGamma, wv, ow);
  const __m128 g = BlendParam(info->outGain, info->inGain, wv, ow);
  const bool legacy = info->colorModel == COLOR_MODEL_LEGACY;
  // The base of the power: Legacy raises the channel itself and applies gain and offset
  // afterwards, the other model applies them first.
  const __m128 x = legacy ? c : _mm_add_ps(_mm_mul_ps(g, c), o);
  int done;
  // The mask 0xE leaves lane 0 out of the test for skipping the power, so three exponents of
  // exactly 1 are enough whatever lane 0 holds.
  const __m128 value = info->unitExponent[1] || info->unitExponent[2] || info->unitExponent[3]
                           ? RoundedPower<true>(legacy, info->clampInBlack, info->closePow,
                                                info->powZero, o, g, x, e, &done, 0xE)
                           : RoundedPower<false>(legacy, info->clampInBlack, info->closePow,
                                                 info->powZero, o, g, x, e, &done);
  // Identity channels keep their value; so does the unused lane 0.
  const __m128 keep = _mm_castsi128_ps(_mm_setr_epi32(-1, info->bandIdentity[1] ? -1 : 0,
                                                      info->bandIdentity[2] ? -1 : 0,
                                                      info->bandIdentity[3] ? -1 : 0));
  __m128 graded = _mm_blendv_ps(value, c, keep);
  // Channels that need grading but whose bounds did not round to one float; their lanes hold no
  // usable value until the loop fills them.
  const int rest = active & ~done;
  if (rest) {
    alignas(16) float gl[4], cl[4];
    _mm_store_ps(gl, graded);
    _mm_store_ps(cl, c);
    for (int k = 1; k <= 3; ++k)
      if ((rest >> k) & 1)
        gl[k] = OneChannel(
            info, shade::BlendSets(shade::SideSet(info, 0, k), shade::SideSet(info, 1, k), w),
            cl[k]);
    graded = _mm_load_ps(gl);
  }
  return graded;
}

// GradeChannel<true> for w exactly 0 or 1: the side's table (every level is covered), or the
// value itself for an identity set.
LANES_INLINE float GradeSide(const VignetteInfo* info, int side, int k, float c, unsigned level) {
  if (info->channelIdentity[side][k]) return c;
  // The table is indexed by the integer input level, not by c, so level must be below
  // info->levelCount.
  if (const float* table = info->levels[side][k]) return table[level];
  return OneChannel(info, shade::SideSet(info, side, k), c);
}

template <class Channel>
LANES_INLINE void Shade(const VignetteInfo* info, float w, const unsigned in[3], Channel out[3]) {
  __m128 c;
  if (sizeof(Channel) == 1) {
    c = _mm_setr_ps(0.0f, levels::kFrom8.value[in[0]], levels::kFrom8.value[in[1]],
                    levels::kFrom8.value[in[2]]);
  } else {
    c = _mm_mul_ps(
        _mm_cvtepi32_ps(_mm_setr_epi32(0, static_cast<int>(in[0]), static_cast<int>(in[1]),
                                       static_cast<int>(in[2]))),
        _mm_set1_ps(1.0f / levels::kWhite16));
  }
  alignas(16) float graded[4];
  if (w == 1.0f || w == 0.0f) {
    // Side 1 is the inside set, the one BlendParam scales by w.
    const int side = w == 1.0f;
    alignas(16) float cl[4];
    _mm_store_ps(cl, c);
    graded[0] = 0.0f;
    for (int k = 1; k <= 3; ++k) graded[k] = GradeSide(info, side, k, cl[k], in[k - 1]);
  } else {
    _mm_store_ps(graded, GradeBand(info, w, c));
  }
  // PF_PixelFloat is alpha, red, green, blue: the lanes' order.
  PF_PixelFloat px{graded[0], graded[1], graded[2], graded[3]};
  // Saturation mixes the channels, so all three must be graded before this call.
  shade::ApplySaturation(info, w, &px);
  __m128 v = _mm_setr_ps(0.0f, px.red, px.green, px.blue);
  // FinishPixel: Mix, then the clamps, which leave NaN as it is.
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  if (info->mix < 1.0f)
    v = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(1.0f - info->mix), c),
                   _mm_mul_ps(_mm_set1_ps(info->mix), v));
  if (info->clampOutBlack) v = _mm_blendv_ps(v, zero, _mm_cmplt_ps(v, zero));
  if (info->clampOutWhite) v = _mm_blendv_ps(v, one, _mm_cmpgt_ps(v, one));
  // FromFloat: the product with white truncated; at or above white white, NaN and at or below
  // 0 black.
  const __m128 white = _mm_set1_ps(levels::kWhite<Channel>);
  const __m128 scaled = _mm_mul_ps(v, white);
  // The comparison is false for NaN as well as for values at or above white, so both take white
  // here, and the mask on the next line then turns NaN into 0. For bytes, 0.5 scales to 127.5 and
  // truncates to 127, while 1.2 scales to 306 and becomes 255.
  __m128i level = _mm_blendv_epi8(_mm_cvtps_epi32(white), _mm_cvttps_epi32(scaled),
                                  _mm_castps_si128(_mm_cmplt_ps(scaled, white)));
  level = _mm_and_si128(level, _mm_castps_si128(_mm_cmpgt_ps(scaled, zero)));
  alignas(16) std::int32_t l[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), level);
  out[0] = static_cast<Channel>(l[1]);
  out[1] = static_cast<Channel>(l[2]);
  out[2] = static_cast<Channel>(l[3]);
}

}  // namespace

LANES_AVX2 void ShadeLevels(const VignetteInfo* info, float w, const unsigned in[3],
                            A_u_char out[3]) {
  Shade<A_u_char>(info, w, in, out);
}

LANES_AVX2 void ShadeLevels(const VignetteInfo* info, float w, const unsigned in[3],
                            A_u_short out[3]) {
  Shade<A_u_short>(info, w, in, out);
}

#else

// These only satisfy the linker: lanes::Available() is false in such builds, and out is left
// unwritten.
void ShadeLevels(const VignetteInfo*, float, const unsigned*, A_u_char*) {}
void ShadeLevels(const VignetteInfo*, float, const unsigned*, A_u_short*) {}

#endif

}  // namespace lanes
