// Integer pixels in and out of the float core. In: the 8-bit formats divide by 255 (a float
// division: with identity grading every byte comes back unchanged), 16 bits scale by 2^-15.
// Out: the product with white is truncated, not rounded; at or above white gives white, at or
// below 0 and NaN give 0. Alpha is copied as the integer it was.
#include "Blend.h"
#include "BlendCore.h"

namespace {

constexpr float kWhite8 = 255.0f;
constexpr float kWhite16 = 32768.0f;

// v / 255 as a float division, done once at compile time for all 256 bytes: the values are
// the quotients the division gives, and no pixel pays for a division.
struct From8Table {
  float value[256];
  constexpr From8Table() : value() {
    for (int v = 0; v < 256; ++v) value[v] = static_cast<float>(v) / kWhite8;
  }
};
constexpr From8Table kFrom8;

float ToFloat(A_u_char v) { return kFrom8.value[v]; }
float ToFloat(A_u_short v) { return static_cast<float>(v) * (1.0f / kWhite16); }

template <class T>
constexpr float kWhite = sizeof(T) == 1 ? kWhite8 : kWhite16;

template <class T>
T FromFloat(float result) {
  const float v = result * kWhite<T>;
  if (!(v > 0.0f)) return 0;  // NaN too
  return v < kWhite<T> ? static_cast<T>(v) : static_cast<T>(kWhite<T>);
}

// After Effects pixels: alpha, red, green, blue of one channel type.
template <class Pixel>
PF_Err ShadeARGB(void* refcon, A_long x, A_long y, const Pixel* in, Pixel* out) {
  using Channel = decltype(in->red);
  const PF_PixelFloat src{ToFloat(in->alpha), ToFloat(in->red), ToFloat(in->green),
                          ToFloat(in->blue)};
  PF_PixelFloat dst;
  ShadeFloat(static_cast<const VignetteInfo*>(refcon), x, y, &src, &dst);
  out->alpha = in->alpha;
  out->red = FromFloat<Channel>(dst.red);
  out->green = FromFloat<Channel>(dst.green);
  out->blue = FromFloat<Channel>(dst.blue);
  return PF_Err_NONE;
}

}  // namespace

PF_Err Blend_8(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out) {
  return ShadeARGB(refcon, x, y, in, out);
}

PF_Err Blend_16(void* refcon, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out) {
  return ShadeARGB(refcon, x, y, in, out);
}

// Bytes in memory: blue, green, red, alpha. The host hands them over typed as PF_Pixel, so
// they are addressed as bytes here.
PF_Err Blend_BGRA_4444_8u(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out) {
  enum { B, G, R, A };
  const A_u_char* src8 = reinterpret_cast<const A_u_char*>(in);
  A_u_char* dst8 = reinterpret_cast<A_u_char*>(out);
  const PF_PixelFloat src{ToFloat(src8[A]), ToFloat(src8[R]), ToFloat(src8[G]), ToFloat(src8[B])};
  PF_PixelFloat dst;
  ShadeFloat(static_cast<const VignetteInfo*>(refcon), x, y, &src, &dst);
  dst8[A] = src8[A];
  dst8[R] = FromFloat<A_u_char>(dst.red);
  dst8[G] = FromFloat<A_u_char>(dst.green);
  dst8[B] = FromFloat<A_u_char>(dst.blue);
  return PF_Err_NONE;
}
