// The inside weight stays within 0..1 for every window, and sound windows shade as before.
// Windows of no sound size once made the feather band extrapolate: a negative Width or Height
// (a corner dragged past the centre) gave w up to 14.8 and float frames NaN and values in the
// millions from inputs in 0..1; a Height whose square overflows float gave w up to 50.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "PlainShading.h"
#include "Records.h"
#include "effect/Blend.h"
#include "effect/VignetteInfo.h"

namespace {

struct Window {
  const char* name;
  int type;
  double width, height, feather;
};

// A 1920 x 1080 frame with the window at its centre, turned by 30 degrees, and a grade under
// which w shows in every channel.
void Frame1080(Params& p, const Window& win, int falloff) {
  p.defs[PARAM_WINDOW_TYPE].u.pd.value = win.type;
  p.defs[PARAM_ORIGIN].u.td.x_value = 960 << 16;
  p.defs[PARAM_ORIGIN].u.td.y_value = 540 << 16;
  p.Set(PARAM_WIDTH, win.width);
  p.Set(PARAM_HEIGHT, win.height);
  p.Set(PARAM_FEATHER, win.feather);
  p.defs[PARAM_ANGLE].u.ad.value = 30 << 16;
  p.defs[PARAM_FALLOFF].u.pd.value = falloff;
  for (int i = PARAM_IN_OFFSET; i <= PARAM_OUT_BLUE_GAIN; ++i) p.Set(i, 1);
  for (int i :
       {PARAM_IN_OFFSET, PARAM_IN_RED_OFFSET, PARAM_IN_GREEN_OFFSET, PARAM_IN_BLUE_OFFSET,
        PARAM_OUT_OFFSET, PARAM_OUT_RED_OFFSET, PARAM_OUT_GREEN_OFFSET, PARAM_OUT_BLUE_OFFSET})
    p.Set(i, 0);
  p.Set(PARAM_IN_GAIN, 2);
  p.Set(PARAM_IN_GAMMA, 2);
  p.Set(PARAM_OUT_OFFSET, 0.25);
  p.Set(PARAM_IN_SATURATION, 0.5);
  p.Set(PARAM_OUT_SATURATION, 1.5);
  p.Set(PARAM_MIX, 1);
  p.defs[PARAM_COLOR_MODEL].u.pd.value = COLOR_MODEL_LEGACY;
}

TEST(WindowWeightRange, EveryWindowKeepsWWithinZeroAndOne) {
  const Window kWindows[] = {
      {"negative width", WINDOW_ELLIPSE, -1080, 720, 200},
      {"negative height", WINDOW_ELLIPSE, 1080, -720, 200},
      {"both negative", WINDOW_ELLIPSE, -1080, -720, 300},
      {"negative rectangle", WINDOW_RECTANGLE, -1080, -720, 200},
      {"height overflowing its square", WINDOW_ELLIPSE, 800, 3.7e19, 200},
      {"width overflowing its square", WINDOW_RECTANGLE, 3.7e19, 600, 200},
      {"feather beyond a thin window", WINDOW_ELLIPSE, 1.5, 900, 400},
      {"tiny window", WINDOW_ELLIPSE, 1e-30, 1e-30, 1e-31},
  };
  for (const Window& win : kWindows) {
    for (int falloff = 1; falloff <= 6; ++falloff) {
      Params p;
      Frame1080(p, win, falloff);
      VignetteInfo info;
      BuildVignetteInfo(&p.in_data, p.ptrs, &info);
      EnableFastPath(&info);
      float lowest = 1, highest = 0;
      bool finite = true;
      for (A_long y = 0; y < 1080; y += 7) {
        for (A_long x = 0; x < 1920; x += 7) {
          const float w = WindowWeight(&info, x, y);
          lowest = std::fmin(lowest, w);
          highest = std::fmax(highest, w);
          const PF_PixelFloat in{1, 0.2f + x / 4000.0f, 0.5f, 0.9f - y / 2000.0f};
          PF_PixelFloat out;
          Blend_Float(&info, x, y, &in, &out);
          finite = finite && std::isfinite(out.red) && std::isfinite(out.green) &&
                   std::isfinite(out.blue) && out.red < 10 && out.green < 10 && out.blue < 10;
        }
      }
      EXPECT_TRUE(lowest >= 0 && highest <= 1)
          << win.name << ", falloff " << falloff << ": w from " << lowest << " to " << highest;
      EXPECT_TRUE(finite) << win.name << ", falloff " << falloff;
    }
  }
}

TEST(WindowWeightRange, NegativeSizesShadeAsTheirMagnitudes) {
  for (int type : {WINDOW_ELLIPSE, WINDOW_RECTANGLE}) {
    for (auto [w, h] : {std::pair{-1080.0, 720.0}, {1080.0, -720.0}, {-1080.0, -720.0}}) {
      Params mirrored, plainSize;
      Frame1080(mirrored, Window{"", type, w, h, 250}, 4);
      Frame1080(plainSize, Window{"", type, std::fabs(w), std::fabs(h), 250}, 4);
      VignetteInfo a, b;
      BuildVignetteInfo(&mirrored.in_data, mirrored.ptrs, &a);
      BuildVignetteInfo(&plainSize.in_data, plainSize.ptrs, &b);
      for (A_long y = 0; y < 1080; y += 5)
        for (A_long x = 0; x < 1920; x += 5)
          ASSERT_EQ(WindowWeight(&a, x, y), WindowWeight(&b, x, y))
              << "type " << type << " size " << w << " x " << h << " at " << x << ", " << y;
    }
  }
}

// Sound windows: w is what the mask gave before, except where that was a rounding beyond
// 0..1, which is now the edge it overshot.
TEST(WindowWeightRange, SoundWindowsShadeAsBefore) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0, 1);
  long held = 0, pixels = 0;
  for (int r = 0; r < 200; ++r) {
    Params p;
    const double width = 50 + unit(rng) * 2000, height = 50 + unit(rng) * 1200;
    Frame1080(p,
              Window{"", rng() % 2 ? WINDOW_ELLIPSE : WINDOW_RECTANGLE, width, height,
                     unit(rng) * width * 0.6},
              1 + static_cast<int>(rng() % 6));
    p.defs[PARAM_ANGLE].u.ad.value = static_cast<PF_Fixed>(unit(rng) * 360 * 65536);
    p.defs[PARAM_INVERT].u.bd.value = static_cast<A_long>(rng() % 2);
    VignetteInfo info;
    BuildVignetteInfo(&p.in_data, p.ptrs, &info);
    for (int i = 0; i < 5000; ++i) {
      const A_long x = static_cast<A_long>(rng() % 1920), y = static_cast<A_long>(rng() % 1080);
      const float before = plain::UnboundedWindowWeight(&info, x, y);
      const float want = before < 0 ? 0.0f : before > 1 ? 1.0f : before;
      const float got = WindowWeight(&info, x, y);
      ASSERT_EQ(want, got) << "record " << r << " at " << x << ", " << y;
      held += want != before;
      ++pixels;
    }
  }
  // Only roundings were held: a handful of pixels, not whole regions.
  EXPECT_LT(held, pixels / 1000);
}

}  // namespace
