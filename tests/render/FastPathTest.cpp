// The render's per-pixel functions against the plain path (PlainShading.h), bit for bit, on
// random records and pixels: every pixel format (the three adapters and the float loop), both
// window shapes, rotated and scaled mappings, every falloff (and values beyond the popup),
// both colour models (and a third), clamps, Mix, invert, and NaN, infinite, negative, zero
// and huge parameter and pixel values. The render's records carry the fast path (the probe
// check and, for integer frames, the level tables); the plain path reads only the fields it
// always read. NaN channels count as equal whatever their sign. A host whose pow is not faithful
// must get its own pow's results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Draw.h"
#include "PlainShading.h"
#include "Records.h"
#include "effect/Blend.h"
#include "effect/FloatLanes.h"
#include "effect/LevelTables.h"
#include "effect/Ovalith.h"
#include "effect/Render.h"
#include "effect/VignetteInfo.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A pow a little off everywhere: not faithful, so the fast path must stand aside.
double SkewedPow(double x, double y) { return std::pow(x, y) * (1.0 + 0x1p-30); }

using testdraw::Draw;

// A random record's parameters. identity: the chance that a correction (or a channel of it)
// stays at its identity values.
void RandomParams(Draw& d, Params& p, int frameW, int frameH) {
  p.defs[PARAM_WINDOW_TYPE].u.pd.value = d.Chance(0.05) ? d.Int(-1, 9) : d.Int(1, 2);
  p.defs[PARAM_ORIGIN].u.td.x_value = static_cast<PF_Fixed>(d.Uniform(-0.2, 1.2) * frameW * 65536);
  p.defs[PARAM_ORIGIN].u.td.y_value = static_cast<PF_Fixed>(d.Uniform(-0.2, 1.2) * frameH * 65536);
  p.Set(PARAM_WIDTH, d.Value(2, 1.5 * frameW));
  p.Set(PARAM_HEIGHT, d.Value(2, 1.5 * frameH));
  p.Set(PARAM_FEATHER, d.Chance(0.1) ? 0.0 : d.Value(0, 0.6 * frameW));
  p.defs[PARAM_ANGLE].u.ad.value =
      d.Chance(0.4) ? 0 : static_cast<PF_Fixed>(d.Uniform(-400, 400) * 65536);
  p.defs[PARAM_FALLOFF].u.pd.value = d.Chance(0.05) ? d.Int(-3, 12) : d.Int(1, 6);
  p.defs[PARAM_INVERT].u.bd.value = d.Int(0, 1);
  const bool idIn = d.Chance(0.3), idOut = d.Chance(0.2);
  for (int side = 0; side < 2; ++side) {
    const bool id = side ? idIn : idOut;
    const int first = side ? PARAM_IN_OFFSET : PARAM_OUT_OFFSET;
    const int red = side ? PARAM_IN_RED_OFFSET : PARAM_OUT_RED_OFFSET;
    const auto set3 = [&](int at, bool identity) {
      p.Set(at, identity ? 0.0 : d.Value(-0.3, 0.3));
      // Gamma 1 with a gain or an offset: exponents of exactly 1 that still grade.
      p.Set(at + 1, identity || d.Chance(0.3) ? 1.0 : d.Value(0.2, 4.0));
      p.Set(at + 2, identity ? 1.0 : d.Value(0.0, 3.0));
    };
    set3(first, id || d.Chance(0.3));
    for (int k = 0; k < 3; ++k) set3(red + 3 * k, id || d.Chance(0.6));
    p.Set(side ? PARAM_IN_SATURATION : PARAM_OUT_SATURATION,
          id || d.Chance(0.3) ? 1.0 : d.Value(0.0, 2.5));
  }
  p.defs[PARAM_CLAMP_OUT_BLACK].u.bd.value = d.Int(0, 1);
  p.defs[PARAM_CLAMP_OUT_WHITE].u.bd.value = d.Int(0, 1);
  p.defs[PARAM_CLAMP_IN_BLACK].u.bd.value = d.Int(0, 1);
  p.Set(PARAM_MIX, d.Chance(0.6) ? 1.0 : d.Value(0.0, 1.0, 0.1));
  p.defs[PARAM_COLOR_MODEL].u.pd.value = d.Chance(0.03) ? 3 : d.Int(1, 2);
  static const PF_RationalScale kScales[] = {{1, 1}, {1, 1}, {1, 2}, {2, 1}, {3, 2}, {1, 4}};
  p.in_data.downsample_x = kScales[d.Int(0, 5)];
  p.in_data.downsample_y = kScales[d.Int(0, 3)];
  p.in_data.pixel_aspect_ratio = kScales[d.Int(0, 4)];
}

bool SameBits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// Float channels: the same bits, or both NaN. Which of two NaN operands an operation passes
// on (and so a NaN's sign) is the compiler's choice, since it may swap the operands of a sum
// or a product; the source fixes only that the result is NaN.
bool SameFloats(const float* a, const float* b, int n) {
  for (int i = 0; i < n; ++i)
    if (!(std::isnan(a[i]) && std::isnan(b[i])) && !SameBits(&a[i], &b[i], sizeof(float)))
      return false;
  return true;
}

std::string Where(int record, int x, int y) {
  return "record " + std::to_string(record) + " pixel (" + std::to_string(x) + ", " +
         std::to_string(y) + ")";
}

float PixelFloat(Draw& d) {
  if (d.Chance(0.03)) return static_cast<float>(d.Special());
  return static_cast<float>(d.Uniform(-0.3, 1.4));
}

struct Case {
  const char* name;
  PF_FpLong (*pow)(PF_FpLong, PF_FpLong);
  bool fastPow;  // what the probe check must conclude
};

class FastPath : public ::testing::TestWithParam<Case> {};

TEST_P(FastPath, EveryFormatMatchesThePlainPathBitForBit) {
  constexpr int kRecords = 300, kPixels = 1000;
  constexpr int kFrameW = 640, kFrameH = 360;
  Draw d(20240917u);
  long misses = 0, fastBand = 0, copied = 0;
  for (int r = 0; r < kRecords && misses < 10; ++r) {
    Params p;
    p.utils.ansi.pow = GetParam().pow;
    RandomParams(d, p, kFrameW, kFrameH);
    VignetteInfo plainInfo;
    BuildVignetteInfo(&p.in_data, p.ptrs, &plainInfo);
    VignetteInfo info = plainInfo;
    EnableFastPath(&info);
    ASSERT_EQ(info.fastPow, GetParam().fastPow);
    ASSERT_EQ(info.powOne, GetParam().fastPow);
    ASSERT_TRUE(info.fastCurves);
    VignetteInfo info16 = info;
    LevelTables tables8, tables16;
    FillLevelTables(&info, LevelKind::Bits8, &tables8);
    FillLevelTables(&info16, LevelKind::Bits16, &tables16);
    copied += info.copyLevels;

    // The float loop over one row (y = 0, x = 0 .. kPixels - 1).
    std::vector<float> in32(4 * kPixels), out32(4 * kPixels);
    for (float& v : in32) v = PixelFloat(d);
    PF_LayerDef inWorld{}, outWorld{};
    inWorld.data = reinterpret_cast<PF_Pixel*>(in32.data());
    outWorld.data = reinterpret_cast<PF_Pixel*>(out32.data());
    inWorld.rowbytes = outWorld.rowbytes = 16 * kPixels;
    inWorld.width = outWorld.width = kPixels;
    inWorld.height = outWorld.height = 1;
    RenderBGRA32f(info, 1, inWorld, outWorld);

    for (int i = 0; i < kPixels && misses < 10; ++i) {
      // The adapters and Blend_Float get any pixel, also far outside the frame.
      const int x = d.Chance(0.01) ? d.Int(-100000, 100000) : d.Int(-50, kFrameW + 50);
      const int y = d.Chance(0.01) ? d.Int(-100000, 100000) : d.Int(-50, kFrameH + 50);
      const float wPlain = plain::WindowWeight(&plainInfo, x, y);
      const float wFast = WindowWeight(&info, x, y);
      if (wPlain > 0.0f && wPlain < 1.0f && info.fastCurves) ++fastBand;
      if (!SameBits(&wPlain, &wFast, sizeof wPlain)) {
        ADD_FAILURE() << Where(r, x, y) << ": w " << wPlain << " plain, " << wFast << " fast";
        ++misses;
      }

      float want32[4];
      plain::ShadeBGRA32f(&plainInfo, i, 0, &in32[4 * i], want32);
      if (!SameFloats(want32, &out32[4 * i], 4)) {
        ADD_FAILURE() << Where(r, i, 0) << " (float loop, row 0): got " << out32[4 * i + 2] << ", "
                      << out32[4 * i + 1] << ", " << out32[4 * i] << "; want " << want32[2] << ", "
                      << want32[1] << ", " << want32[0];
        ++misses;
      }

      const std::uint32_t bits =
          static_cast<std::uint32_t>(d.Int(0, 0x7FFFFFFF)) * 2u + d.Int(0, 1);
      PF_Pixel p8{static_cast<A_u_char>(bits), static_cast<A_u_char>(bits >> 8),
                  static_cast<A_u_char>(bits >> 16), static_cast<A_u_char>(bits >> 24)};
      PF_Pixel want8{}, got8{}, wantB{}, gotB{};
      plain::Blend_8(&plainInfo, x, y, &p8, &want8);
      Blend_8(&info, x, y, &p8, &got8);
      plain::Blend_BGRA_4444_8u(&plainInfo, x, y, &p8, &wantB);
      Blend_BGRA_4444_8u(&info, x, y, &p8, &gotB);
      if (!SameBits(&want8, &got8, sizeof want8) || !SameBits(&wantB, &gotB, sizeof wantB)) {
        ADD_FAILURE() << Where(r, x, y) << " (8-bit): in " << int(p8.red) << ", " << int(p8.green)
                      << ", " << int(p8.blue) << " got " << int(got8.red) << ", " << int(got8.green)
                      << ", " << int(got8.blue) << " want " << int(want8.red) << ", "
                      << int(want8.green) << ", " << int(want8.blue);
        ++misses;
      }

      const auto level16 = [&] {
        return static_cast<A_u_short>(d.Chance(0.1) ? d.Int(32769, 65535) : d.Int(0, 32768));
      };
      PF_Pixel16 p16{level16(), level16(), level16(), level16()}, want16{}, got16{};
      plain::Blend_16(&plainInfo, x, y, &p16, &want16);
      Blend_16(&info16, x, y, &p16, &got16);
      if (!SameBits(&want16, &got16, sizeof want16)) {
        ADD_FAILURE() << Where(r, x, y) << " (16-bit): in " << p16.red << ", " << p16.green << ", "
                      << p16.blue << " got " << got16.red << ", " << got16.green << ", "
                      << got16.blue << " want " << want16.red << ", " << want16.green << ", "
                      << want16.blue;
        ++misses;
      }

      float in1[4];
      for (float& v : in1) v = PixelFloat(d);
      PF_PixelFloat src{in1[3], in1[2], in1[1], in1[0]}, wantF, gotF;
      plain::Blend_Float(&plainInfo, x, y, &src, &wantF);
      Blend_Float(&info, x, y, &src, &gotF);
      if (!SameFloats(&wantF.alpha, &gotF.alpha, 4)) {
        ADD_FAILURE() << Where(r, x, y) << " (Blend_Float): in " << src.red << ", " << src.green
                      << ", " << src.blue << " got " << gotF.red << ", " << gotF.green << ", "
                      << gotF.blue << " want " << wantF.red << ", " << wantF.green << ", "
                      << wantF.blue;
        ++misses;
      }
    }
  }
  // The draw must reach the band often enough to mean something.
  EXPECT_GT(fastBand, kRecords * kPixels / 50);
  // And records whose levels come back unchanged.
  EXPECT_GT(copied, 3);
}

INSTANTIATE_TEST_SUITE_P(Hosts, FastPath,
                         ::testing::Values(Case{"library_pow", LibraryPow, true},
                                           Case{"skewed_pow", SkewedPow, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Whole float frames through RenderBGRA32f, row after row, against the plain path: the float
// loop's groups of pixels, their row tails, the band on many rows, and the render in place
// (input and output the same pixels).
TEST(FloatFrames, EveryPixelMatchesThePlainPath) {
  constexpr int kRecords = 600, kW = 61, kH = 19;
  Draw d(20261218u);
  long misses = 0, band = 0, lanes = 0;
  for (int r = 0; r < kRecords && misses < 10; ++r) {
    Params p;
    RandomParams(d, p, kW, kH);
    // Windows about the size of the frame, so that every row crosses the band.
    if (d.Chance(0.7)) {
      p.defs[PARAM_ORIGIN].u.td.x_value = static_cast<PF_Fixed>(d.Uniform(0.3, 0.7) * kW * 65536);
      p.defs[PARAM_ORIGIN].u.td.y_value = static_cast<PF_Fixed>(d.Uniform(0.3, 0.7) * kH * 65536);
      p.Set(PARAM_WIDTH, d.Uniform(0.5, 1.2) * kW);
      p.Set(PARAM_HEIGHT, d.Uniform(0.5, 1.2) * kH);
      p.Set(PARAM_FEATHER, d.Uniform(0.05, 0.5) * kW);
    }
    VignetteInfo plainInfo;
    BuildVignetteInfo(&p.in_data, p.ptrs, &plainInfo);
    VignetteInfo info = plainInfo;
    EnableFastPath(&info);
    lanes::Frame frame;
    lanes += lanes::Prepare(info, &frame);

    // Some frames hold only a few values, signed zeros among them, so that channels tie.
    static const float kFew[] = {0.0f, -0.0f, 0.25f, 0.5f, 1.0f, -0.5f, 2.0f};
    const bool few = d.Chance(0.3);
    std::vector<float> in(4 * kW * kH), out(in.size());
    for (float& v : in) v = few ? kFew[d.Int(0, std::size(kFew) - 1)] : PixelFloat(d);
    const bool inPlace = d.Chance(0.2);
    if (inPlace) out = in;
    PF_LayerDef inWorld{}, outWorld{};
    inWorld.data = reinterpret_cast<PF_Pixel*>(inPlace ? out.data() : in.data());
    outWorld.data = reinterpret_cast<PF_Pixel*>(out.data());
    inWorld.rowbytes = outWorld.rowbytes = 16 * kW;
    inWorld.width = outWorld.width = kW;
    inWorld.height = outWorld.height = kH;
    RenderBGRA32f(info, kH, inWorld, outWorld);

    for (int y = 0; y < kH && misses < 10; ++y) {
      for (int x = 0; x < kW && misses < 10; ++x) {
        const float w = plain::WindowWeight(&plainInfo, x, y);
        band += w > 0.0f && w < 1.0f;
        const float* src = &in[4 * (y * kW + x)];
        const float* got = &out[4 * (y * kW + x)];
        float want[4];
        plain::ShadeBGRA32f(&plainInfo, x, y, src, want);
        if (!SameFloats(want, got, 4)) {
          ADD_FAILURE() << Where(r, x, y) << (inPlace ? " in place" : "") << ": in " << src[2]
                        << ", " << src[1] << ", " << src[0] << " got " << got[2] << ", " << got[1]
                        << ", " << got[0] << " want " << want[2] << ", " << want[1] << ", "
                        << want[0] << " (w " << w << ")";
          ++misses;
        }
      }
    }
  }
  EXPECT_GT(band, kRecords * kW * kH / 10);
  // On processors with the lanes, most records go through them.
  std::printf("%ld of %d records through the float lanes\n", lanes, kRecords);
}

}  // namespace
