// Integer pixels in and out of the float core (conversions in Levels.h). Alpha is copied as
// the integer it was. The input levels go along, so that the core can take graded values from
// the frame's level tables.
#include "effect/Blend.h"
#include "effect/LevelLanes.h"
#include "effect/Levels.h"
#include "effect/ShadePixel.h"
#include "effect/WeightPass.h"

namespace {

using levels::FromFloat;
using levels::ToFloat;

// What the tables cannot settle: through the float core, from the weight when there is one
// (grading on, Mix above 0), else from the start. Out of line, so that the table paths below
// save no registers.
template <class Channel>
[[gnu::noinline]] void ShadeRest(const VignetteInfo* info, A_long x, A_long y, const float* w,
                                 Channel alpha, const unsigned in[3], Channel out[3]) {
  const PF_PixelFloat src{ToFloat(alpha), ToFloat(static_cast<Channel>(in[0])),
                          ToFloat(static_cast<Channel>(in[1])),
                          ToFloat(static_cast<Channel>(in[2]))};
  PF_PixelFloat dst;
  if (w)
    shade::GradePixel<true>(info, *w, &src, in, &dst);
  else
    shade::ShadePixel<true>(info, x, y, &src, in, &dst);
  out[0] = FromFloat<Channel>(dst.red);
  out[1] = FromFloat<Channel>(dst.green);
  out[2] = FromFloat<Channel>(dst.blue);
}

// Red, green and blue output levels of one pixel. Levels the tables cover take their output
// from the tables where those apply (LevelTables.h): unchanged, from the plain table, or from
// a side's table where w is exactly 0 or 1 (whatever gave that w: any pixel with such a w
// grades through that side's set alone); the rest go through the float core with the graded
// values of the tables. Levels beyond the tables go through the float core.
template <class Channel>
OVALITH_INLINE void Shade(const VignetteInfo* info, A_long x, A_long y, Channel alpha,
                          const unsigned in[3], Channel out[3]) {
  const unsigned n = static_cast<unsigned>(info->levelCount);
  const bool covered = in[0] < n && in[1] < n && in[2] < n;
  if (covered) {
    if (info->copyLevels) {
      for (int c = 0; c < 3; ++c) out[c] = static_cast<Channel>(in[c]);
      return;
    }
    if (const A_u_short* plain = info->plainLevels) {
      for (int c = 0; c < 3; ++c) out[c] = static_cast<Channel>(plain[in[c]]);
      return;
    }
  }
  if (!(info->grade && info->mix > 0.0f)) {
    ShadeRest<Channel>(info, x, y, nullptr, alpha, in, out);
    return;
  }
  // From the frame's first pass where the render made one (WeightPass.h).
  const float w = PixelWeight(info, x, y);
  if (covered) {
    if ((w == 1.0f || w == 0.0f) && info->outLevels[w == 1.0f][1]) {
      const A_u_short* const* table = info->outLevels[w == 1.0f];
      for (int c = 0; c < 3; ++c) out[c] = static_cast<Channel>(table[c + 1][in[c]]);
      return;
    }
    if (info->levelLanes) {
      lanes::ShadeLevels(info, w, in, out);
      return;
    }
  }
  ShadeRest<Channel>(info, x, y, &w, alpha, in, out);
}

// Whether the pixel's levels come back unchanged: the frame's tables say so for every level
// they cover. Tested first in the pixel functions, before anything needs a register saved.
inline bool CopiesLevels(const VignetteInfo* info, unsigned r, unsigned g, unsigned b) {
  const unsigned n = static_cast<unsigned>(info->levelCount);
  return info->copyLevels && r < n && g < n && b < n;
}

// After Effects pixels: alpha, red, green, blue of one channel type.
template <class Pixel>
[[gnu::noinline]] PF_Err ShadeARGB(void* refcon, A_long x, A_long y, const Pixel* in, Pixel* out) {
  using Channel = decltype(in->red);
  const unsigned level[3] = {in->red, in->green, in->blue};
  Channel result[3];
  Shade<Channel>(static_cast<const VignetteInfo*>(refcon), x, y, in->alpha, level, result);
  out->alpha = in->alpha;
  out->red = result[0];
  out->green = result[1];
  out->blue = result[2];
  return PF_Err_NONE;
}

// Bytes in memory: blue, green, red, alpha. The host hands them over typed as PF_Pixel, so
// they are addressed as bytes here.
[[gnu::noinline]] PF_Err ShadeBGRA(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out) {
  enum { B, G, R, A };
  const A_u_char* src8 = reinterpret_cast<const A_u_char*>(in);
  A_u_char* dst8 = reinterpret_cast<A_u_char*>(out);
  const unsigned level[3] = {src8[R], src8[G], src8[B]};
  A_u_char result[3];
  Shade<A_u_char>(static_cast<const VignetteInfo*>(refcon), x, y, src8[A], level, result);
  dst8[A] = src8[A];
  dst8[R] = result[0];
  dst8[G] = result[1];
  dst8[B] = result[2];
  return PF_Err_NONE;
}

// A pixel the frame's first pass shaded (WeightPass.h): its levels copied, the alpha kept; the
// others shaded. Out of line and small, so that neither this nor the pixel functions' copy of
// unchanged levels saves a register.
template <class Pixel>
[[gnu::noinline]] PF_Err ShadedOrShadeARGB(void* refcon, A_long x, A_long y, const Pixel* in,
                                           Pixel* out) {
  using Channel = decltype(in->red);
  const Channel* done =
      ShadedLevels<Channel>(static_cast<const VignetteInfo*>(refcon), x, y, in, sizeof(Pixel));
  if (!done) return ShadeARGB(refcon, x, y, in, out);
  out->alpha = in->alpha;
  out->red = done[2];
  out->green = done[1];
  out->blue = done[0];
  return PF_Err_NONE;
}

[[gnu::noinline]] PF_Err ShadedOrShadeBGRA(void* refcon, A_long x, A_long y, PF_Pixel* in,
                                           PF_Pixel* out) {
  const A_u_char* done =
      ShadedLevels<A_u_char>(static_cast<const VignetteInfo*>(refcon), x, y, in, sizeof(PF_Pixel));
  if (!done) return ShadeBGRA(refcon, x, y, in, out);
  A_u_char* to = reinterpret_cast<A_u_char*>(out);  // blue, green, red, alpha
  const A_u_char alpha = reinterpret_cast<const A_u_char*>(in)[3];
  to[0] = done[0];
  to[1] = done[1];
  to[2] = done[2];
  to[3] = alpha;
  return PF_Err_NONE;
}

}  // namespace

PF_Err Blend_8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out) {
  if (CopiesLevels(static_cast<const VignetteInfo*>(refcon), in->red, in->green, in->blue)) {
    *out = *in;
    return PF_Err_NONE;
  }
  return ShadedOrShadeARGB(refcon, x, y, in, out);
}

PF_Err Blend_16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out) {
  if (CopiesLevels(static_cast<const VignetteInfo*>(refcon), in->red, in->green, in->blue)) {
    *out = *in;
    return PF_Err_NONE;
  }
  return ShadedOrShadeARGB(refcon, x, y, in, out);
}

PF_Err Blend_BGRA_4444_8u(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out) {
  const A_u_char* bytes = reinterpret_cast<const A_u_char*>(in);  // blue, green, red, alpha
  if (CopiesLevels(static_cast<const VignetteInfo*>(refcon), bytes[2], bytes[1], bytes[0])) {
    *out = *in;
    return PF_Err_NONE;
  }
  return ShadedOrShadeBGRA(refcon, x, y, in, out);
}
