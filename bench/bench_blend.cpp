// The per-frame setup (record, pow probes, level tables), and ns per pixel of Blend_8 and
// Blend_Float over a 1920 x 1080 frame's window, by case: identity grading; inside gamma only
// (pixels inside); a full grade with saturation, pixels inside and pixels outside; the same
// full grade on pixels in the feather band, for the ellipse and the rectangle; the frame
// benchmark's typical grade (Linear falloff) inside, outside and in the band. Each case shades
// a fixed list of 4096 pixels of its region.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "effect/Blend.h"
#include "effect/LevelTables.h"
#include "effect/Ovalith.h"
#include "effect/VignetteInfo.h"

namespace {

double Pow(double x, double y) { return std::pow(x, y); }

enum class Region { Inside, Outside, Band };
enum class Grade { Identity, InsideGamma, Full, Typical };

// Holds what one case needs. xy, px8 and pxf run in parallel, index i being one pixel in all
// three. in_data.utils and params point into the object itself, so a copied Frame would still
// refer to the old one.
struct Frame {
  PF_UtilCallbacks utils{};
  PF_InData in_data{};
  PF_ParamDef defs[PARAM_COUNT]{};
  PF_ParamDef* params[PARAM_COUNT]{};
  VignetteInfo info{};
  LevelTables tables;
  std::vector<std::pair<A_long, A_long>> xy;
  std::vector<PF_Pixel> px8;
  std::vector<PF_PixelFloat> pxf;

  Frame(A_long windowType, Grade grade, Region region) {
    utils.ansi.pow = Pow;
    in_data.utils = &utils;
    in_data.downsample_x = in_data.downsample_y = in_data.pixel_aspect_ratio = {1, 1};
    for (A_long i = 0; i < PARAM_COUNT; ++i) params[i] = &defs[i];
    // Gives the whole index range 1, the neutral value of a gain or gamma. The offsets lie in that
    // range too, so the next loop has to come second to put them back to 0.
    for (A_long i = PARAM_IN_OFFSET; i <= PARAM_OUT_BLUE_GAIN; ++i) Set(i, 1);
    for (A_long i :
         {PARAM_IN_OFFSET, PARAM_IN_RED_OFFSET, PARAM_IN_GREEN_OFFSET, PARAM_IN_BLUE_OFFSET,
          PARAM_OUT_OFFSET, PARAM_OUT_RED_OFFSET, PARAM_OUT_GREEN_OFFSET, PARAM_OUT_BLUE_OFFSET}) {
      Set(i, 0);
    }
    defs[PARAM_WINDOW_TYPE].u.pd.value = windowType;
    // Positions are 16.16 fixed point: 960 << 16 is 62914560, the middle of a 1920 pixel row. The
    // angle below is 15 degrees in the same form.
    defs[PARAM_ORIGIN].u.td.x_value = 960 << 16;
    defs[PARAM_ORIGIN].u.td.y_value = 540 << 16;
    Set(PARAM_WIDTH, 1400);
    Set(PARAM_HEIGHT, 800);
    Set(PARAM_FEATHER, 200);
    defs[PARAM_ANGLE].u.ad.value = 15 << 16;
    defs[PARAM_FALLOFF].u.pd.value = FALLOFF_GAUSSIAN;
    defs[PARAM_CLAMP_OUT_BLACK].u.bd.value = 1;
    defs[PARAM_CLAMP_IN_BLACK].u.bd.value = 1;
    Set(PARAM_MIX, 1);
    defs[PARAM_COLOR_MODEL].u.pd.value = COLOR_MODEL_CDL;
    if (grade == Grade::InsideGamma) Set(PARAM_IN_GAMMA, 2.2);
    if (grade == Grade::Typical) {  // the frame benchmark's grade, with its Linear falloff
      Set(PARAM_OUT_GAIN, 0.6);
      Set(PARAM_OUT_GAMMA, 1.2);
      Set(PARAM_OUT_SATURATION, 0.5);
      defs[PARAM_FALLOFF].u.pd.value = FALLOFF_LINEAR;
    }
    if (grade == Grade::Full) {
      Set(PARAM_IN_OFFSET, 0.02);
      Set(PARAM_IN_GAMMA, 1.2);
      Set(PARAM_IN_GAIN, 1.1);
      Set(PARAM_IN_SATURATION, 1.4);
      Set(PARAM_IN_RED_GAIN, 1.05);
      Set(PARAM_OUT_OFFSET, -0.03);
      Set(PARAM_OUT_GAMMA, 0.8);
      Set(PARAM_OUT_GAIN, 0.7);
      Set(PARAM_OUT_SATURATION, 0.3);
      Set(PARAM_OUT_BLUE_GAMMA, 1.1);
    }
    // The record is computed from the parameters, so the values above have to be set before this.
    // The next two calls take the finished record, and WindowWeight below reads it too.
    BuildVignetteInfo(&in_data, params, &info);
    EnableFastPath(&info);
    FillLevelTables(&info, LevelKind::Bits8, &tables);

    // A fixed seed gives each run the same pixels, for Blend_8 and Blend_Float alike. Unsigned
    // arithmetic wraps modulo 2^32, which is the generator's modulus: the first draw is 87628868,
    // so the first x tried is 68.
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    // Draws until 4096 positions have passed, so the window must leave some pixels of the region
    // on the frame. A position may occur more than once.
    while (xy.size() < 4096) {
      const A_long x = static_cast<A_long>(next() % 1920), y = static_cast<A_long>(next() % 1080);
      const float w = WindowWeight(&info, x, y);
      // Weight 1 is fully inside, 0 fully outside, and anything strictly between is the feather:
      // 0.25 is kept for Band alone.
      const bool keep = region == Region::Inside    ? w == 1.0f
                        : region == Region::Outside ? w == 0.0f
                                                    : w > 0.0f && w < 1.0f;
      if (!keep) continue;
      xy.emplace_back(x, y);
      // One draw supplies three channels, a byte each from the low end: 0x00332211 gives red 0x11,
      // green 0x22 and blue 0x33. The alpha is opaque.
      const std::uint32_t c = next();
      const PF_Pixel p{255, static_cast<A_u_char>(c), static_cast<A_u_char>(c >> 8),
                       static_cast<A_u_char>(c >> 16)};
      px8.push_back(p);
      pxf.push_back(PF_PixelFloat{1.0f, p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f});
    }
  }
  void Set(A_long i, double v) { defs[i].u.fs_d.value = v; }
};

// Seconds per pixel, printed with an SI prefix ("20.6n" is 20.6 ns).
void PerPixel(benchmark::State& state, std::size_t n) {
  // kIsRate divides the pixel count by the measured time and kInvert turns that over: 1000
  // iterations of 4096 pixels in 0.08192 s give 20 ns.
  state.counters["per_pixel"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Run8(benchmark::State& state, A_long type, Grade grade, Region region) {
  Frame f(type, grade, region);
  PF_Pixel out{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.xy.size(); ++i) {
      Blend_8(&f.info, f.xy[i].first, f.xy[i].second, &f.px8[i], &out);
      // Makes the compiler treat out as used, or it could drop blends whose result the next one
      // overwrites.
      benchmark::DoNotOptimize(out);
    }
  }
  PerPixel(state, f.xy.size());
}

void RunFloat(benchmark::State& state, A_long type, Grade grade, Region region) {
  Frame f(type, grade, region);
  PF_PixelFloat out{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.xy.size(); ++i) {
      Blend_Float(&f.info, f.xy[i].first, f.xy[i].second, &f.pxf[i], &out);
      benchmark::DoNotOptimize(out);
    }
  }
  PerPixel(state, f.xy.size());
}

// The tag is pasted in front of each case name, giving Blend_8_typical_band for example. The last
// line has no semicolon because the place of use supplies it.
#define OVALITH_CASES(fn, tag)                                                                     \
  BENCHMARK_CAPTURE(fn, tag##_identity_inside, WINDOW_ELLIPSE, Grade::Identity, Region::Inside);   \
  BENCHMARK_CAPTURE(fn, tag##_identity_band, WINDOW_ELLIPSE, Grade::Identity, Region::Band);       \
  BENCHMARK_CAPTURE(fn, tag##_inside_gamma_inside, WINDOW_ELLIPSE, Grade::InsideGamma,             \
                    Region::Inside);                                                               \
  BENCHMARK_CAPTURE(fn, tag##_full_grade_inside, WINDOW_ELLIPSE, Grade::Full, Region::Inside);     \
  BENCHMARK_CAPTURE(fn, tag##_full_grade_outside, WINDOW_ELLIPSE, Grade::Full, Region::Outside);   \
  BENCHMARK_CAPTURE(fn, tag##_full_grade_band_ellipse, WINDOW_ELLIPSE, Grade::Full, Region::Band); \
  BENCHMARK_CAPTURE(fn, tag##_full_grade_band_rectangle, WINDOW_RECTANGLE, Grade::Full,            \
                    Region::Band);                                                                 \
  BENCHMARK_CAPTURE(fn, tag##_typical_inside, WINDOW_ELLIPSE, Grade::Typical, Region::Inside);     \
  BENCHMARK_CAPTURE(fn, tag##_typical_outside, WINDOW_ELLIPSE, Grade::Typical, Region::Outside);   \
  BENCHMARK_CAPTURE(fn, tag##_typical_band, WINDOW_ELLIPSE, Grade::Typical, Region::Band)

// The per-frame setup of the typical grade (outside gain 0.6, gamma 1.2, saturation 0.5, CDL):
// the record, the probe check of the pows and the level tables of one integer depth.
void Setup(benchmark::State& state, LevelKind kind) {
  // Set reaches only the parameters, so f.info stays the identity record; the loop builds its own
  // from f.params, which point at the changed values.
  Frame f(WINDOW_ELLIPSE, Grade::Identity, Region::Inside);
  f.Set(PARAM_OUT_GAIN, 0.6);
  f.Set(PARAM_OUT_GAMMA, 1.2);
  f.Set(PARAM_OUT_SATURATION, 0.5);
  for (auto _ : state) {
    VignetteInfo info;
    LevelTables tables;
    BuildVignetteInfo(&f.in_data, f.params, &info);
    EnableFastPath(&info);
    FillLevelTables(&info, kind, &tables);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK_CAPTURE(Setup, typical_8bit, LevelKind::Bits8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Setup, typical_16bit, LevelKind::Bits16)->Unit(benchmark::kMicrosecond);

OVALITH_CASES(Run8, Blend_8);
OVALITH_CASES(RunFloat, Blend_Float);

}  // namespace

// main has to be in the global namespace, so this stands after the unnamed one is closed.
BENCHMARK_MAIN();
