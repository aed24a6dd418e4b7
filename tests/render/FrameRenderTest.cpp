// Whole frames through the render command (the effect's entry point served in process by the
// headless host, its iterators on two threads) against the plain path (PlainShading.h) called
// pixel by pixel on the same records, bit for bit: the integer frames' first pass of weights
// and their shading pass, the float frames' own loop. Every pixel format, every falloff, both
// window shapes, invert, both colour models, the clamps, Mix, gammas and saturations other
// than 1 (and gains alone, whose exponents are exactly 1), on random windows and frames; a
// part of the windows sits on whole pixels, unrotated or turned by quarter turns, so that band
// pixels lie on, or within an ulp of, the inner and the outer shape, where the falloff curves'
// bounds disagree and band positions round below 0 or above 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "Draw.h"
#include "PlainShading.h"
#include "effect/Blend.h"
#include "effect/Ovalith.h"
#include "effect/VignetteInfo.h"
#include "effect/WeightPass.h"
#include "headless/Headless.h"

extern "C" PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                 PF_ParamDef* params[], PF_LayerDef* output, void* extra);

namespace {

using headless::Frame;
using headless::Host;
using headless::HostApp;
using headless::PixelKind;

struct Format {
  HostApp app;
  PixelKind kind;
  const char* name;
};
constexpr Format kFormats[] = {{HostApp::AfterEffects, PixelKind::ARGB8, "8-bit"},
                               {HostApp::AfterEffects, PixelKind::ARGB16, "16-bit"},
                               {HostApp::PremierePro, PixelKind::BGRA8, "BGRA 8u"},
                               {HostApp::PremierePro, PixelKind::BGRA32f, "BGRA 32f"}};

using testdraw::Draw;

// One correction: per-channel and common gains always drawn; gammas and saturation other than
// 1 only sometimes, so that many frames grade with exponents of exactly 1.
void RandomCorrection(Draw& d, Host& host, bool inside) {
  const int first = inside ? PARAM_IN_OFFSET : PARAM_OUT_OFFSET;
  const int red = inside ? PARAM_IN_RED_OFFSET : PARAM_OUT_RED_OFFSET;
  const bool gammas = d.Chance(0.4), offsets = d.Chance(0.4);
  const auto set = [&](int at) {
    host.SetValue(at, offsets ? d.Uniform(-0.2, 0.2) : 0.0);
    host.SetValue(at + 1, gammas && d.Chance(0.6) ? d.Uniform(0.4, 2.5) : 1.0);
    host.SetValue(at + 2, d.Chance(0.8) ? d.Uniform(0.0, 2.0) : 1.0);
  };
  set(first);
  for (int k = 0; k < 3; ++k) set(red + 3 * k);
  host.SetValue(inside ? PARAM_IN_SATURATION : PARAM_OUT_SATURATION,
                d.Chance(0.5) ? 1.0 : d.Uniform(0.0, 2.0));
}

void RandomRecord(Draw& d, Host& host, int w, int h) {
  host.ResetValues();
  host.SetValue(PARAM_WINDOW_TYPE, d.Chance(0.7) ? WINDOW_ELLIPSE : WINDOW_RECTANGLE);
  host.SetValue(PARAM_FALLOFF, d.Int(1, 6));
  host.SetValue(PARAM_INVERT, d.Int(0, 1));
  if (d.Chance(0.4)) {
    // On whole pixels: pixels on the outer and inner shapes, and next to them.
    host.SetPoint(PARAM_ORIGIN, d.Int(0, w), d.Int(0, h));
    host.SetValue(PARAM_WIDTH, 2 * d.Int(2, w));
    host.SetValue(PARAM_HEIGHT, 2 * d.Int(2, h));
    host.SetValue(PARAM_FEATHER, d.Int(1, w / 2));
    host.SetValue(PARAM_ANGLE, 90.0 * d.Int(0, 3));
  } else {
    host.SetPoint(PARAM_ORIGIN, d.Uniform(0.2, 0.8) * w, d.Uniform(0.2, 0.8) * h);
    host.SetValue(PARAM_WIDTH, d.Uniform(0.4, 1.4) * w);
    host.SetValue(PARAM_HEIGHT, d.Uniform(0.4, 1.4) * h);
    host.SetValue(PARAM_FEATHER, d.Chance(0.05) ? 0.0 : d.Uniform(0.05, 0.6) * w);
    host.SetValue(PARAM_ANGLE, d.Chance(0.5) ? 0.0 : d.Uniform(-180, 180));
  }
  RandomCorrection(d, host, true);
  RandomCorrection(d, host, false);
  host.SetValue(PARAM_COLOR_MODEL, d.Int(1, 2));
  host.SetValue(PARAM_CLAMP_OUT_BLACK, d.Int(0, 1));
  host.SetValue(PARAM_CLAMP_OUT_WHITE, d.Int(0, 1));
  host.SetValue(PARAM_CLAMP_IN_BLACK, d.Int(0, 1));
  host.SetValue(PARAM_MIX, d.Chance(0.7) ? 1.0 : d.Uniform(0.0, 1.0));
}

// Photograph-like values, with exact black, white and over-range levels sprinkled in.
void FillFrame(Draw& d, Frame& f) {
  for (A_long y = 0; y < f.height(); ++y) {
    for (A_long x = 0; x < f.width(); ++x) {
      switch (f.kind()) {
        case PixelKind::ARGB8:
        case PixelKind::BGRA8: {
          auto* p = reinterpret_cast<A_u_char*>(&f.Row<PF_Pixel>(y)[x]);
          for (int c = 0; c < 4; ++c)
            p[c] = static_cast<A_u_char>(d.Chance(0.05) ? 0 : d.Int(0, 255));
          break;
        }
        case PixelKind::ARGB16: {
          PF_Pixel16& p = f.Row<PF_Pixel16>(y)[x];
          for (A_u_short* c : {&p.alpha, &p.red, &p.green, &p.blue})
            *c = static_cast<A_u_short>(d.Chance(0.03) ? d.Int(32769, 65535) : d.Int(0, 32768));
          break;
        }
        case PixelKind::BGRA32f: {
          float* p = f.Row<float[4]>(y)[x];
          for (int c = 0; c < 4; ++c)
            p[c] = d.Chance(0.03) ? (d.Chance(0.5) ? 0.0f : -0.0f)
                                  : static_cast<float>(d.Uniform(-0.2, 1.3));
          break;
        }
      }
    }
  }
}

bool SameFloat(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The plain path's pixel (x, y) against the render's; a message on a miss.
std::string Compare(const VignetteInfo* info, const Frame& input, const Frame& output, A_long x,
                    A_long y) {
  void* refcon = const_cast<VignetteInfo*>(info);
  const auto bytes = [](const void* p, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::to_string(static_cast<const A_u_char*>(p)[i]) + " ";
    return s;
  };
  switch (input.kind()) {
    case PixelKind::ARGB8:
    case PixelKind::BGRA8: {
      PF_Pixel in = input.Row<PF_Pixel>(y)[x], want{};
      const PF_Pixel& got = output.Row<PF_Pixel>(y)[x];
      if (input.kind() == PixelKind::ARGB8)
        plain::Blend_8(refcon, x, y, &in, &want);
      else
        plain::Blend_BGRA_4444_8u(refcon, x, y, &in, &want);
      if (std::memcmp(&want, &got, sizeof want) == 0) return {};
      return "in " + bytes(&in, 4) + "want " + bytes(&want, 4) + "got " + bytes(&got, 4);
    }
    case PixelKind::ARGB16: {
      PF_Pixel16 in = input.Row<PF_Pixel16>(y)[x], want{};
      const PF_Pixel16& got = output.Row<PF_Pixel16>(y)[x];
      plain::Blend_16(refcon, x, y, &in, &want);
      if (std::memcmp(&want, &got, sizeof want) == 0) return {};
      return "want " + std::to_string(want.red) + " " + std::to_string(want.green) + " " +
             std::to_string(want.blue) + " got " + std::to_string(got.red) + " " +
             std::to_string(got.green) + " " + std::to_string(got.blue);
    }
    case PixelKind::BGRA32f: {
      const float* in = input.Row<float[4]>(y)[x];
      const float* got = output.Row<float[4]>(y)[x];
      float want[4];
      plain::ShadeBGRA32f(info, x, y, in, want);
      for (int c = 0; c < 4; ++c)
        if (!SameFloat(want[c], got[c]))
          return "channel " + std::to_string(c) + " want " + std::to_string(want[c]) + " got " +
                 std::to_string(got[c]);
      return {};
    }
  }
  return "unknown kind";
}

TEST(FrameRender, EveryFormatMatchesThePlainPathBitForBit) {
  const auto module = headless::Module::InProcess(EntryPointFunc);
  constexpr int kRecords = 90;
  Draw d(20270103u);
  long misses = 0, band = 0, unitExponentBand = 0;
  for (const Format& f : kFormats) {
    Host host(module, f.app);
    host.SetThreadCount(2);
    ASSERT_EQ(host.GlobalSetup().err, PF_Err_NONE);
    ASSERT_EQ(host.ParamsSetup().err, PF_Err_NONE);
    for (int r = 0; r < kRecords && misses < 10; ++r) {
      // Widths across several runs of the first pass, with a short last run.
      const int w = d.Int(60, 200), h = d.Int(12, 40);
      host.SetLayerSize(w, h);
      RandomRecord(d, host, w, h);
      Frame input(f.kind, w, h, d.Chance(0.3) ? 16 : 0), output(f.kind, w, h);
      FillFrame(d, input);
      ASSERT_EQ(host.Render(input, output).err, PF_Err_NONE);
      Host::Prepared p = host.Prepare(&input);
      VignetteInfo info;
      BuildVignetteInfo(&p.in_data, p.params.data(), &info);
      const bool unit = info.inInvGamma[1] == 1.0f && info.outInvGamma[1] == 1.0f;
      for (A_long y = 0; y < h && misses < 10; ++y) {
        for (A_long x = 0; x < w && misses < 10; ++x) {
          const float wt = plain::WindowWeight(&info, x, y);
          const bool inBand = wt > 0.0f && wt < 1.0f;
          band += inBand;
          unitExponentBand += inBand && unit && info.grade;
          const std::string miss = Compare(&info, input, output, x, y);
          if (!miss.empty()) {
            ADD_FAILURE() << f.name << " record " << r << " pixel (" << x << ", " << y << ") w "
                          << wt << ": " << miss;
            ++misses;
          }
        }
      }
    }
  }
  // The draw must reach the band, also with exponents of exactly 1.
  EXPECT_GT(band, 4 * kRecords * 300);
  EXPECT_GT(unitExponentBand, 4 * kRecords * 30);
}

// A host that walks every pixel of the first pass's rows (not only the area's column) and
// skips some rows: each pixel still gets its own weight (rectangle windows: the weights) or its
// own levels (ellipse windows: rows shaded in the first pass), also outside the buffers, and a
// pixel handed over at another address than the one the first pass read is shaded itself.
TEST(FrameRender, PixelsTheFirstPassMissedAreShadedThemselves) {
  const auto module = headless::Module::InProcess(EntryPointFunc);
  Host host(module);
  ASSERT_EQ(host.GlobalSetup().err, PF_Err_NONE);
  ASSERT_EQ(host.ParamsSetup().err, PF_Err_NONE);
  constexpr int kW = 150, kH = 9;
  host.SetLayerSize(kW, kH);
  Draw d(7u);
  for (const A_long shape : {WINDOW_RECTANGLE, WINDOW_ELLIPSE}) {
    RandomRecord(d, host, kW, kH);
    host.SetValue(PARAM_WINDOW_TYPE, shape);
    host.SetValue(PARAM_FALLOFF, FALLOFF_GAUSSIAN);
    host.SetValue(PARAM_OUT_GAIN, 0.5);
    host.SetValue(PARAM_MIX, 1.0);
    Frame input(PixelKind::ARGB8, kW, kH);
    FillFrame(d, input);
    Host::Prepared p = host.Prepare(&input);
    VignetteInfo plainInfo;
    BuildVignetteInfo(&p.in_data, p.params.data(), &plainInfo);
    VignetteInfo info = plainInfo;
    EnableFastPath(&info);
    FrameWeights weights;
    ASSERT_TRUE(PrepareWeights(&info, FirstPassKind::ARGB8, kW, kH, kW, &weights));
    PF_Pixel unused{};
    for (A_long y = 0; y < kH; y += 2)
      for (A_long x = 0; x < kW; ++x)
        WeightPass8(&weights, x, y, &input.Row<PF_Pixel>(y)[x], &unused);
    for (A_long y = -2; y < kH + 2; ++y) {
      for (A_long x = -2; x < kW + 2; ++x) {
        const float want = plain::WindowWeight(&plainInfo, x, y), got = PixelWeight(&info, x, y);
        ASSERT_TRUE(SameFloat(want, got)) << "(" << x << ", " << y << "): " << want << " " << got;
        const bool inside = x >= 0 && y >= 0 && x < kW && y < kH;
        PF_Pixel elsewhere{255, static_cast<A_u_char>(x * 7), static_cast<A_u_char>(y * 31), 3};
        for (PF_Pixel* in : {inside ? &input.Row<PF_Pixel>(y)[x] : &elsewhere, &elsewhere}) {
          PF_Pixel wantPx{}, gotPx{};
          plain::Blend_8(&plainInfo, x, y, in, &wantPx);
          Blend_8(&info, x, y, in, &gotPx);
          ASSERT_EQ(std::memcmp(&wantPx, &gotPx, sizeof wantPx), 0)
              << "shape " << shape << " (" << x << ", " << y << ")";
        }
      }
    }
  }
}

}  // namespace
