// The per-pixel path: a shading record built from fuzzed parameter values and scale factors,
// then pixels shaded through all four pixel functions. Checks, for every record:
// - the window weight w is in [0, 1];
// - every function keeps alpha as it was, and the integer ones report no error;
// - 16-bit results never exceed white (32768);
// - the float result is finite where the input is, as long as the grading itself has a
//   finite result (see GradingIsFinite).
//
// Input: the parameters in the order Decode reads them, then pixels until the input ends.
// Besides the fuzzed pixels, a fixed set of probes is shaded across the window and its band.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "Bytes.h"
#include "effect/Blend.h"
#include "effect/LevelTables.h"
#include "effect/Ovalith.h"
#include "effect/VignetteInfo.h"
#include "host/AE_Effect.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values a slider can be left with by an expression, a damaged project or a drag.
constexpr double kSpecial[16] = {0,     -0.0,   kNaN,  kInf,  -kInf,  1,     -1,     0.5,
                                 1e-45, 3.7e19, -1080, 1e300, -1e300, 15000, 3.4e38, 2};

// A float slider's value. Tag below 0xC0: a value in [lo, hi]; up to 0xEF: any double;
// above: one of kSpecial.
double Slider(Bytes& b, double lo, double hi) {
  const std::uint8_t tag = b.U8();
  if (tag < 0xC0) return lo + (hi - lo) * b.Unit();
  if (tag < 0xF0) return b.F64();
  return kSpecial[tag - 0xF0];
}

// A popup's value: tag below 0x80 picks one of the choices, else any integer.
A_long Popup(Bytes& b, A_long choices) {
  const std::uint8_t tag = b.U8();
  return tag < 0x80 ? tag % choices + 1 : b.I32();
}

// A scale factor: tag below 0xC0 picks a row of the table, else any numerator and denominator.
PF_RationalScale Scale(Bytes& b, const PF_RationalScale* table, int rows) {
  const std::uint8_t tag = b.U8();
  if (tag < 0xC0) return table[tag % rows];
  PF_RationalScale r;
  r.num = b.I32();
  r.den = b.U32();
  return r;
}
constexpr PF_RationalScale kDownsample[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 8}, {1, 16}};
constexpr PF_RationalScale kPixelAspect[] = {{1, 1}, {2, 1}, {10, 11}, {40, 33},
                                             {1, 2}, {4, 3}, {6, 5},   {3, 2}};

struct Case {
  PF_ParamDef defs[PARAM_COUNT];
  PF_ParamDef* params[PARAM_COUNT];
  PF_UtilCallbacks utils;
  PF_InData in_data;
};

double Value(const Case& c, A_long index) { return c.defs[index].u.fs_d.value; }

void SetSlider(Case& c, A_long index, Bytes& b, double lo, double hi) {
  c.defs[index].param_type = PF_Param_FLOAT_SLIDER;
  c.defs[index].u.fs_d.value = Slider(b, lo, hi);
}
void SetPopup(Case& c, A_long index, Bytes& b, A_long choices) {
  c.defs[index].param_type = PF_Param_POPUP;
  c.defs[index].u.pd.value = Popup(b, choices);
}
void SetCheckbox(Case& c, A_long index, Bytes& b) {
  c.defs[index].param_type = PF_Param_CHECKBOX;
  c.defs[index].u.bd.value = b.U8();
}

// One correction's sliders: common Offset, Gamma, Gain (and Saturation), then red, green and
// blue Offset, Gamma, Gain.
void SetGrading(Case& c, Bytes& b, A_long offset, A_long saturation, A_long red) {
  SetSlider(c, offset, b, -5, 5);
  SetSlider(c, offset + 1, b, 0, 10);
  SetSlider(c, offset + 2, b, 0, 10);
  SetSlider(c, saturation, b, 0, 10);
  for (A_long k = 0; k < 3; ++k) {
    SetSlider(c, red + 3 * k, b, -5, 5);
    SetSlider(c, red + 3 * k + 1, b, 0, 10);
    SetSlider(c, red + 3 * k + 2, b, 0, 10);
  }
}

double HostPow(double x, double y) { return std::pow(x, y); }

void Decode(Bytes& b, Case& c) {
  std::memset(&c, 0, sizeof c);
  for (A_long i = 0; i < PARAM_COUNT; ++i) c.params[i] = &c.defs[i];
  c.utils.ansi.pow = HostPow;
  c.in_data.utils = &c.utils;

  SetPopup(c, PARAM_WINDOW_TYPE, b, 2);
  c.defs[PARAM_ORIGIN].param_type = PF_Param_POINT;
  c.defs[PARAM_ORIGIN].u.td.x_value = b.I32();
  c.defs[PARAM_ORIGIN].u.td.y_value = b.I32();
  SetSlider(c, PARAM_WIDTH, b, 0, 15000);
  SetSlider(c, PARAM_HEIGHT, b, 0, 15000);
  SetSlider(c, PARAM_FEATHER, b, 0, 15000);
  c.defs[PARAM_ANGLE].param_type = PF_Param_ANGLE;
  c.defs[PARAM_ANGLE].u.ad.value = b.I32();
  SetPopup(c, PARAM_FALLOFF, b, 6);
  SetCheckbox(c, PARAM_INVERT, b);
  SetGrading(c, b, PARAM_IN_OFFSET, PARAM_IN_SATURATION, PARAM_IN_RED_OFFSET);
  SetGrading(c, b, PARAM_OUT_OFFSET, PARAM_OUT_SATURATION, PARAM_OUT_RED_OFFSET);
  SetCheckbox(c, PARAM_CLAMP_OUT_BLACK, b);
  SetCheckbox(c, PARAM_CLAMP_OUT_WHITE, b);
  SetCheckbox(c, PARAM_CLAMP_IN_BLACK, b);
  SetSlider(c, PARAM_MIX, b, 0, 1);
  SetPopup(c, PARAM_COLOR_MODEL, b, 2);
  c.in_data.downsample_x = Scale(b, kDownsample, 6);
  c.in_data.downsample_y = Scale(b, kDownsample, 6);
  c.in_data.pixel_aspect_ratio = Scale(b, kPixelAspect, 8);
}

bool Within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Whether grading every input in [0, 1] has a finite result whatever w is: every slider in
// its valid range, no zero gamma, and for the CDL model (whose base can exceed 1) the black
// clamp on and exponents small enough that no power overflows. Other models leave colour
// alone.
bool GradingIsFinite(const Case& c) {
  const A_long model = c.defs[PARAM_COLOR_MODEL].u.pd.value;
  if (model != COLOR_MODEL_LEGACY && model != COLOR_MODEL_CDL) return true;
  if (!Within(Value(c, PARAM_MIX), 0, 1)) return false;
  for (A_long first : {PARAM_IN_OFFSET, PARAM_OUT_OFFSET}) {
    const A_long saturation = first == PARAM_IN_OFFSET ? PARAM_IN_SATURATION : PARAM_OUT_SATURATION;
    const A_long red = first == PARAM_IN_OFFSET ? PARAM_IN_RED_OFFSET : PARAM_OUT_RED_OFFSET;
    if (!Within(Value(c, saturation), 0, 10)) return false;
    const double gamma = Value(c, first + 1);
    if (!Within(Value(c, first), -5, 5) || !Within(gamma, 0, 10) || gamma == 0 ||
        !Within(Value(c, first + 2), 0, 10))
      return false;
    for (A_long k = 0; k < 3; ++k) {
      const double channelGamma = Value(c, red + 3 * k + 1);
      if (!Within(Value(c, red + 3 * k), -5, 5) || !Within(channelGamma, 0, 10) ||
          channelGamma == 0 || !Within(Value(c, red + 3 * k + 2), 0, 10))
        return false;
      if (model == COLOR_MODEL_CDL && 1.0 / (gamma * channelGamma) > 8) return false;
    }
  }
  return model == COLOR_MODEL_LEGACY || (c.defs[PARAM_CLAMP_IN_BLACK].u.bd.value & 0xFF) != 0;
}

[[noreturn]] void Fail(const Case& c, A_long x, A_long y, const std::string& what) {
  std::fprintf(stderr, "\n%s at pixel (%d, %d)\n", what.c_str(), static_cast<int>(x),
               static_cast<int>(y));
  std::fprintf(stderr, "type %d falloff %d invert %d model %d origin 0x%08x,0x%08x angle 0x%08x\n",
               static_cast<int>(c.defs[PARAM_WINDOW_TYPE].u.pd.value),
               static_cast<int>(c.defs[PARAM_FALLOFF].u.pd.value),
               static_cast<int>(c.defs[PARAM_INVERT].u.bd.value),
               static_cast<int>(c.defs[PARAM_COLOR_MODEL].u.pd.value),
               static_cast<unsigned>(c.defs[PARAM_ORIGIN].u.td.x_value),
               static_cast<unsigned>(c.defs[PARAM_ORIGIN].u.td.y_value),
               static_cast<unsigned>(c.defs[PARAM_ANGLE].u.ad.value));
  std::fprintf(stderr, "width %.17g height %.17g feather %.17g mix %.17g\n", Value(c, PARAM_WIDTH),
               Value(c, PARAM_HEIGHT), Value(c, PARAM_FEATHER), Value(c, PARAM_MIX));
  std::fprintf(stderr, "grading (index value):");
  for (A_long i = PARAM_IN_OFFSET; i <= PARAM_MIX; ++i) {
    if (c.defs[i].param_type == PF_Param_FLOAT_SLIDER)
      std::fprintf(stderr, " %d %.9g", static_cast<int>(i), c.defs[i].u.fs_d.value);
  }
  std::fprintf(stderr, "\nclamps out black %d, out white %d, in black %d\n",
               static_cast<int>(c.defs[PARAM_CLAMP_OUT_BLACK].u.bd.value),
               static_cast<int>(c.defs[PARAM_CLAMP_OUT_WHITE].u.bd.value),
               static_cast<int>(c.defs[PARAM_CLAMP_IN_BLACK].u.bd.value));
  const PF_InData& d = c.in_data;
  std::fprintf(stderr, "downsample %d/%u %d/%u pixel aspect %d/%u\n",
               static_cast<int>(d.downsample_x.num), static_cast<unsigned>(d.downsample_x.den),
               static_cast<int>(d.downsample_y.num), static_cast<unsigned>(d.downsample_y.den),
               static_cast<int>(d.pixel_aspect_ratio.num),
               static_cast<unsigned>(d.pixel_aspect_ratio.den));
  std::abort();
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool InUnit(float v) { return v >= 0.0f && v <= 1.0f; }

// One pixel through all four functions. word[] supplies the inputs: the float pixel takes
// the words' bits (raw) or their low 16 bits as a fraction; the integer pixels their low bits.
void Shade(const Case& c, VignetteInfo& info, bool finiteGrading, A_long x, A_long y,
           const std::uint32_t word[4], bool rawFloat, const VignetteInfo& info16) {
  const float w = WindowWeight(&info, x, y);
  if (!(w >= 0.0f && w <= 1.0f)) Fail(c, x, y, "window weight " + std::to_string(w));

  float f[4];
  for (int k = 0; k < 4; ++k) {
    if (rawFloat) {
      std::memcpy(&f[k], &word[k], sizeof f[k]);
    } else {
      f[k] = static_cast<float>((word[k] & 0xFFFF) / 65535.0);
    }
  }
  const PF_PixelFloat in{f[0], f[1], f[2], f[3]};
  PF_PixelFloat out{};
  Blend_Float(&info, x, y, &in, &out);
  if (!SameBits(in.alpha, out.alpha)) Fail(c, x, y, "float alpha changed");
  if (finiteGrading && InUnit(in.red) && InUnit(in.green) && InUnit(in.blue) &&
      !(std::isfinite(out.red) && std::isfinite(out.green) && std::isfinite(out.blue)))
    Fail(c, x, y,
         "non-finite float result " + std::to_string(out.red) + " " + std::to_string(out.green) +
             " " + std::to_string(out.blue) + " from " + std::to_string(in.red) + " " +
             std::to_string(in.green) + " " + std::to_string(in.blue) + ", w " + std::to_string(w));

  PF_Pixel p8{static_cast<A_u_char>(word[0]), static_cast<A_u_char>(word[1]),
              static_cast<A_u_char>(word[2]), static_cast<A_u_char>(word[3])};
  PF_Pixel o8{};
  if (Blend_8(&info, x, y, &p8, &o8) != PF_Err_NONE) Fail(c, x, y, "Blend_8 error");
  if (o8.alpha != p8.alpha) Fail(c, x, y, "8-bit alpha changed");
  // BGRA: the fourth byte is alpha.
  o8 = PF_Pixel{};
  if (Blend_BGRA_4444_8u(&info, x, y, &p8, &o8) != PF_Err_NONE) Fail(c, x, y, "BGRA error");
  if (o8.blue != p8.blue) Fail(c, x, y, "BGRA alpha changed");

  PF_Pixel16 p16{static_cast<A_u_short>(word[0]), static_cast<A_u_short>(word[1]),
                 static_cast<A_u_short>(word[2]), static_cast<A_u_short>(word[3])};
  PF_Pixel16 o16{};
  if (Blend_16(const_cast<VignetteInfo*>(&info16), x, y, &p16, &o16) != PF_Err_NONE)
    Fail(c, x, y, "Blend_16 error");
  if (o16.alpha != p16.alpha) Fail(c, x, y, "16-bit alpha changed");
  if (o16.red > 32768 || o16.green > 32768 || o16.blue > 32768)
    Fail(c, x, y, "16-bit result above white");
}

// A pixel coordinate for a real position, or false when it is not one.
bool ToPixel(double v, A_long* out) {
  if (!(v > -2147483648.0 && v < 2147483647.0)) return false;
  *out = static_cast<A_long>(v);
  return true;
}

// Probes along the window's axes and diagonals, inside, in the band, on and beyond the edge,
// placed from the parameters as a user would see them (scale factors ignored).
void ShadeProbes(const Case& c, VignetteInfo& info, bool finiteGrading,
                 const VignetteInfo& info16) {
  static constexpr double kAt[] = {0, 0.3, 0.6, 0.8, 0.9, 0.95, 0.99, 1, 1.01, 1.2, 2};
  static constexpr std::uint32_t kWords[4] = {0x4000, 0x8000, 0xC000, 0xFFFF};
  const double ox = c.defs[PARAM_ORIGIN].u.td.x_value / 65536.0;
  const double oy = c.defs[PARAM_ORIGIN].u.td.y_value / 65536.0;
  const double a = c.defs[PARAM_ANGLE].u.ad.value / 65536.0 * kRadiansPerDegree;
  const double hw = Value(c, PARAM_WIDTH) * 0.5, hh = Value(c, PARAM_HEIGHT) * 0.5;
  const double dirs[][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0.7, 0.7}, {-0.6, 0.8}};
  for (const auto& d : dirs) {
    for (double at : kAt) {
      const double u = d[0] * at * hw, v = d[1] * at * hh;
      A_long x, y;
      if (ToPixel(ox + u * std::cos(a) - v * std::sin(a), &x) &&
          ToPixel(oy + u * std::sin(a) + v * std::cos(a), &y))
        Shade(c, info, finiteGrading, x, y, kWords, false, info16);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  Case c;
  Decode(b, c);
  VignetteInfo info;
  BuildVignetteInfo(&c.in_data, c.params, &info);
  // As a render prepares the record: the fast path, then the level tables of each depth (the
  // 8-bit and BGRA functions read one record, the 16-bit function another).
  EnableFastPath(&info);
  VignetteInfo info16 = info;
  LevelTables tables8, tables16;
  FillLevelTables(&info, LevelKind::Bits8, &tables8);
  FillLevelTables(&info16, LevelKind::Bits16, &tables16);
  const bool finiteGrading = GradingIsFinite(c);

  ShadeProbes(c, info, finiteGrading, info16);
  for (int n = 0; n < 256 && !b.Empty(); ++n) {
    const std::uint8_t flags = b.U8();
    A_long x, y;
    if (flags & 1) {
      x = b.I32();
      y = b.I32();
    } else {
      x = b.I16();
      y = b.I16();
    }
    std::uint32_t word[4];
    for (auto& v : word) v = b.U32();
    Shade(c, info, finiteGrading, x, y, word, (flags & 2) != 0, info16);
  }
  return 0;
}
