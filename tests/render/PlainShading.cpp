// The plain per-pixel path, kept as the reference the fast path is compared against: the
// window mask, grading, HSB conversion and adapters written the straightforward way, with the
// host's pow called for every power and the C library's for every falloff curve. It reads the
// same VignetteInfo fields the render reads, except the fast path's own.
#include "PlainShading.h"

#include <cmath>

#include "effect/Ovalith.h"

namespace plain {

double alphaFunct(const VignetteInfo* info, double t) {
  switch (info->falloff) {
    case FALLOFF_QUADRATIC:
      return t * t;
    case FALLOFF_CUBIC:
      return t * (t * t);
    case FALLOFF_GAMMA_2_2:
      // A t a rounding below 0 (a pixel on the inner ellipse) has no real fractional power:
      // it counts as 0.
      return std::pow(t < 0.0 ? 0.0 : t, 0.454);
    case FALLOFF_GAUSSIAN:
      // Base 360: the curve reaches only 1 - 1/360 at the outer edge, where m then steps to 1.
      return 1.0 - std::pow(360.0, -std::pow(t < 0.0 ? 0.0 : t, 2.5));
    case FALLOFF_EXPONENTIAL:
      return (1.0 - std::pow(2.5, -t)) * 2.5 / 1.5;
    default:  // FALLOFF_LINEAR, and any value outside the popup's choices
      return t;
  }
}

namespace {

struct WindowPoint {
  float u, v;
};

WindowPoint MapToWindow(const VignetteInfo* info, A_long x, A_long y) {
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const float(&m)[3][3] = info->toWindow;
  return WindowPoint{(m[0][0] * fx + m[0][1] * fy) + m[0][2],
                     (m[1][0] * fx + m[1][1] * fy) + m[1][2]};
}

// For sound windows the band values are finite. A band too thin for float (inner and outer
// radius rounding to the same value), a subnormal feather or a NaN geometry give infinities
// or NaN instead: +inf and NaN count as on the outer edge, -inf as on the inner one.
// kHold: band values held to 0..1 (the render's rule); without it, as the mask first was.
template <bool kHold>
float SettleBand(float m) {
  if (!std::isfinite(m)) return m < 0.0f ? 0.0f : 1.0f;
  if (!kHold) return m;
  if (m < 0.0f) return 0.0f;
  return m > 1.0f ? 1.0f : m;
}

template <bool kHold>
float EllipseMask(const VignetteInfo* info, WindowPoint p) {
  const float uu = p.u * p.u;
  const float vv = p.v * p.v;
  if (!(info->scaleX * uu + info->scaleY * vv < 1.0f)) return 1.0f;
  if (info->feather == 0.0f) return 0.0f;
  if (info->innerInvA2 * uu + info->innerInvB2 * vv <= 1.0f) return 0.0f;

  // Feather band: where the ray from the centre through the pixel crosses the inner and the
  // outer ellipse. The centre itself never gets here (it is inside the inner ellipse).
  const float r = std::sqrt(uu + vv);
  const float cu = p.u / r;
  const float cv = p.v / r;
  const float cuu = cu * cu;
  const float cvv = cv * cv;
  const double inSum = info->innerA2 * cvv + info->innerB2 * cuu;
  const double outSum = info->outerA2 * cvv + info->outerB2 * cuu;
  const float rIn = static_cast<float>(static_cast<double>(info->innerAB) / std::sqrt(inSum));
  const float rOut = static_cast<float>(static_cast<double>(info->outerAB) / std::sqrt(outSum));
  const float t = (r - rIn) / (rOut - rIn);
  if (!std::isfinite(t)) return SettleBand<kHold>(t);
  return SettleBand<kHold>(static_cast<float>(alphaFunct(info, t)));
}

// |c| in whole units: truncated toward zero, made non-negative. Beyond the 32-bit range (and
// for NaN) the coordinate counts as infinitely far out, which keeps the conversion defined.
float WholeUnits(float c) {
  const float a = std::fabs(c);
  if (!(a < 2147483648.0f)) return INFINITY;
  return static_cast<float>(static_cast<A_long>(a));
}

template <bool kHold>
float RectangleMask(const VignetteInfo* info, WindowPoint p) {
  const float au = WholeUnits(p.u);
  if (!(au < info->halfWidth)) return 1.0f;
  const float av = WholeUnits(p.v);
  if (!(av < info->halfHeight)) return 1.0f;
  if (info->feather == 0.0f) return 0.0f;

  const bool inBandY = av >= info->innerHalfHeight;
  if (au >= info->innerHalfWidth) {
    const double a1 = alphaFunct(info, info->scaleX * (au - info->innerHalfWidth));
    if (!inBandY) return SettleBand<kHold>(static_cast<float>(a1));
    // Corner: both bands meet; the radial sum rounds the corner off inside the rectangle.
    const double a2 = alphaFunct(info, info->scaleY * (av - info->innerHalfHeight));
    const double d = std::sqrt(a1 * a1 + a2 * a2);
    return d > 1.0 ? 1.0f : SettleBand<kHold>(static_cast<float>(d));
  }
  if (!inBandY) return 0.0f;
  return SettleBand<kHold>(
      static_cast<float>(alphaFunct(info, info->scaleY * (av - info->innerHalfHeight))));
}

}  // namespace

template <bool kHold>
float Weight(const VignetteInfo* info, A_long x, A_long y) {
  const WindowPoint p = MapToWindow(info, x, y);
  const float m = info->isEllipse ? EllipseMask<kHold>(info, p) : RectangleMask<kHold>(info, p);
  return info->invert ? m : 1.0f - m;
}

float WindowWeight(const VignetteInfo* info, A_long x, A_long y) {
  return Weight<true>(info, x, y);
}
float UnboundedWindowWeight(const VignetteInfo* info, A_long x, A_long y) {
  return Weight<false>(info, x, y);
}

PF_PixelFloat_HSB RGB2HSB(PF_FpShort red, PF_FpShort green, PF_FpShort blue) {
  // fmax and fmin return one of their arguments, so the comparisons below are exact.
  const float max = static_cast<float>(std::fmax(
      std::fmax(static_cast<double>(red), static_cast<double>(green)), static_cast<double>(blue)));
  const float min = static_cast<float>(std::fmin(
      std::fmin(static_cast<double>(red), static_cast<double>(green)), static_cast<double>(blue)));
  if (max == min) return PF_PixelFloat_HSB{0.0f, 0.0f, max};

  const float delta = max - min;
  float h;
  if (max == red) {
    h = (green - blue) / delta;
    if (blue > green) h += 6.0f;
  } else if (max == green) {
    h = (blue - red) / delta + 2.0f;
  } else {
    h = (red - green) / delta + 4.0f;
  }
  return PF_PixelFloat_HSB{h / 6.0f, delta / max, max};
}

namespace {

// Low 8 bits of the integer floor(h6), as a two's-complement conversion would leave them.
// Every float of magnitude 2^31 or more is a multiple of 256, so its low bits are 0; NaN and
// the infinities take sector 0 as well. That keeps the conversion defined for any hue.
unsigned Sector(float h6) {
  const float whole = std::floor(h6);
  if (!(std::fabs(whole) < 2147483648.0f)) return 0u;
  return static_cast<unsigned>(static_cast<A_long>(whole)) & 0xFFu;
}

}  // namespace

PF_PixelFloat HSB2RGB(const PF_PixelFloat_HSB* hsb) {
  const float s = hsb->saturation;
  const float v = hsb->brightness;
  if (s == 0.0f) return PF_PixelFloat{0.0f, v, v, v};

  const float h6 = hsb->hue * 6.0f;
  const unsigned i = Sector(h6);
  const float f = h6 - static_cast<float>(i);
  const float p = (1.0f - s) * v;
  const float q = (1.0f - s * f) * v;
  const float t = (1.0f - s * (1.0f - f)) * v;
  switch (i) {
    case 0:
      return PF_PixelFloat{0.0f, v, t, p};
    case 1:
      return PF_PixelFloat{0.0f, q, v, p};
    case 2:
      return PF_PixelFloat{0.0f, p, v, t};
    case 3:
      return PF_PixelFloat{0.0f, p, q, v};
    case 4:
      return PF_PixelFloat{0.0f, t, p, v};
    default:
      return PF_PixelFloat{0.0f, v, p, q};  // 5, and 6 for a hue of exactly 1
  }
}

namespace {
using PowFunc = PF_FpLong (*)(PF_FpLong, PF_FpLong);

// One channel's offset, exponent (1 / gamma) and gain.
struct ChannelSet {
  float offset, invGamma, gain;
};

// Exact comparisons: a NaN anywhere makes the set count as not the identity.
bool IsIdentity(const ChannelSet& s) {
  return s.offset == 0.0f && s.invGamma == 1.0f && s.gain == 1.0f;
}

// The parameters are blended, not two graded results; exponents blend, not gammas.
ChannelSet BlendSets(const ChannelSet& outside, const ChannelSet& inside, float w) {
  const float ow = 1.0f - w;
  return ChannelSet{outside.offset * ow + inside.offset * w,
                    outside.invGamma * ow + inside.invGamma * w,
                    outside.gain * ow + inside.gain * w};
}

// o + g * c^e, formed in double and rounded once.
float ApplyLegacy(float c, const ChannelSet& s, PowFunc pow) {
  const double graded =
      static_cast<double>(s.offset) +
      static_cast<double>(s.gain) * pow(static_cast<double>(c), static_cast<double>(s.invGamma));
  return static_cast<float>(graded);
}

// (g * c + o)^e; with clampInBlack a negative (or NaN) base becomes 0 before the power.
float ApplyCdl(float c, const ChannelSet& s, bool clampInBlack, PowFunc pow) {
  double base = s.gain * c + s.offset;
  if (clampInBlack) base = std::fmax(base, 0.0);
  return static_cast<float>(pow(base, static_cast<double>(s.invGamma)));
}

float GradeChannel(const VignetteInfo* info, int k, float w, float c) {
  const ChannelSet inside{info->inOffset[k], info->inInvGamma[k], info->inGain[k]};
  const ChannelSet outside{info->outOffset[k], info->outInvGamma[k], info->outGain[k]};
  ChannelSet set;
  if (w == 1.0f) {
    if (IsIdentity(inside)) return c;
    set = inside;
  } else if (w == 0.0f) {
    if (IsIdentity(outside)) return c;
    set = outside;
  } else {
    if (IsIdentity(inside) && IsIdentity(outside)) return c;
    set = BlendSets(outside, inside, w);
  }
  const PowFunc pow = info->inData->utils->ansi.pow;
  return info->colorModel == COLOR_MODEL_LEGACY ? ApplyLegacy(c, set, pow)
                                                : ApplyCdl(c, set, info->clampInBlack, pow);
}

// Scales the saturation of *out (graded) by the factor for w; no limit at 1.
void ApplySaturation(const VignetteInfo* info, float w, PF_PixelFloat* out) {
  float factor;
  if (w == 1.0f) {
    if (info->inSaturation == 1.0f) return;
    factor = info->inSaturation;
  } else if (w == 0.0f) {
    if (info->outSaturation == 1.0f) return;
    factor = info->outSaturation;
  } else {
    if (info->inSaturation == 1.0f && info->outSaturation == 1.0f) return;
    factor = w * info->inSaturation + (1.0f - w) * info->outSaturation;
  }
  PF_PixelFloat_HSB hsb = plain::RGB2HSB(out->red, out->green, out->blue);
  hsb.saturation *= factor;
  // A colour whose largest channel is 0 and another below it has an infinite saturation, and
  // the round trip would make 0 x infinity of it (NaN from a finite colour). It takes the
  // round trip's limit instead: each channel moves away from the brightness by the factor.
  if (!std::isfinite(hsb.saturation) && std::isfinite(out->red) && std::isfinite(out->green) &&
      std::isfinite(out->blue)) {
    const float v = hsb.brightness;
    out->red = v + factor * (out->red - v);
    out->green = v + factor * (out->green - v);
    out->blue = v + factor * (out->blue - v);
    return;
  }
  const float alpha = out->alpha;
  *out = plain::HSB2RGB(&hsb);
  out->alpha = alpha;
}

}  // namespace

void GradeAndSaturate(const VignetteInfo* info, A_long x, A_long y, const PF_PixelFloat* in,
                      PF_PixelFloat* out) {
  const float w = WindowWeight(info, x, y);
  out->red = GradeChannel(info, 1, w, in->red);
  out->green = GradeChannel(info, 2, w, in->green);
  out->blue = GradeChannel(info, 3, w, in->blue);
  ApplySaturation(info, w, out);
}

float ApplyMix(float mix, float input, float graded) { return (1.0f - mix) * input + mix * graded; }

// Comparisons leave a NaN channel as it is.
void ApplyOutputClamps(const VignetteInfo* info, PF_PixelFloat* out) {
  float* const channels[3] = {&out->red, &out->green, &out->blue};
  for (float* c : channels) {
    if (info->clampOutBlack && *c < 0.0f) *c = 0.0f;
    if (info->clampOutWhite && *c > 1.0f) *c = 1.0f;
  }
}

// Blend_Float's body; in and out must be distinct pixels.
void ShadeFloat(const VignetteInfo* info, A_long x, A_long y, const PF_PixelFloat* in,
                PF_PixelFloat* out) {
  *out = *in;
  if (!(info->mix > 0.0f)) return;

  // The weight only chooses between parameter sets; when grading is the identity on both
  // sides its value cannot show, and the mask (a pow in the band) is skipped.
  if (!info->colorIsIdentity &&
      (info->colorModel == COLOR_MODEL_LEGACY || info->colorModel == COLOR_MODEL_CDL)) {
    GradeAndSaturate(info, x, y, in, out);
  }
  if (info->mix < 1.0f) {
    out->red = ApplyMix(info->mix, in->red, out->red);
    out->green = ApplyMix(info->mix, in->green, out->green);
    out->blue = ApplyMix(info->mix, in->blue, out->blue);
  }
  ApplyOutputClamps(info, out);
}
void Blend_Float(void* refcon, A_long x, A_long y, const PF_PixelFloat* in, PF_PixelFloat* out) {
  ShadeFloat(static_cast<const VignetteInfo*>(refcon), x, y, in, out);
}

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

}  // namespace plain

namespace plain {

void ShadeBGRA32f(const VignetteInfo* info, A_long x, A_long y, const float in[4], float out[4]) {
  const auto clampBlack = [](float v) { return v < 0.0f ? 0.0f : v; };
  PF_PixelFloat src{in[3], in[2], in[1], in[0]};
  if (info->clampInBlack) {
    src.red = clampBlack(src.red);
    src.green = clampBlack(src.green);
    src.blue = clampBlack(src.blue);
  }
  PF_PixelFloat result;
  Blend_Float(const_cast<VignetteInfo*>(info), x, y, &src, &result);
  out[0] = result.blue;
  out[1] = result.green;
  out[2] = result.red;
  out[3] = src.alpha;
}

}  // namespace plain
