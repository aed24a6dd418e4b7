// HSB conversion: worked values both ways, the shared-maximum rules, the hue of exactly 1,
// saturations above 1, round trips, and hues that are not finite or far out of range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RenderCall.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

void ExpectHsb(int row, const PF_PixelFloat_HSB& want, const PF_PixelFloat_HSB& got) {
  EXPECT_TRUE(SameFloat(want.hue, got.hue)) << Miss(row, "hue", want.hue, got.hue);
  EXPECT_TRUE(SameFloat(want.saturation, got.saturation))
      << Miss(row, "saturation", want.saturation, got.saturation);
  EXPECT_TRUE(SameFloat(want.brightness, got.brightness))
      << Miss(row, "brightness", want.brightness, got.brightness);
}

TEST(RGB2HSB, WorkedValues) {
  const struct {
    float r, g, b;
    PF_PixelFloat_HSB want;
  } rows[] = {
      {0.5f, 0.5f, 0.5f, {0, 0, 0.5f}},
      {1, 0, 0, {0, 1, 1}},
      {0, 1, 0, {1.0f / 3, 1, 1}},
      {0, 0, 1, {2.0f / 3, 1, 1}},
      {1, 0, 1, {5.0f / 6, 1, 1}},  // red shares the maximum: the red formula, + 6
      {1, 1, 0, {1.0f / 6, 1, 1}},  // red shares the maximum with green
      {0, 1, 1, {0.5f, 1, 1}},      // green and blue share it: the green formula
      {0.2f, 0.4f, 0.8f, {0.6111111f, 0.75f, 0.8f}},
      {1, 0.5f, 0.50000006f, {1, 0.5f, 1}},  // rounds to a hue of exactly 1
      {0, 0, 0, {0, 0, 0}},
      {2, 1, 0, {1.0f / 12, 1, 2}},                    // not limited to 0..1
      {0, -0.5f, -1, {1.0f / 12, kInf, 0}},            // largest 0: saturation +inf
      {-0.25f, -0.625f, -1, {1.0f / 12, -3, -0.25f}},  // negative largest: negative saturation
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    ExpectHsb(r, rows[r].want, RGB2HSB(rows[r].r, rows[r].g, rows[r].b));
  }
}

TEST(HSB2RGB, WorkedValues) {
  const struct {
    PF_PixelFloat_HSB hsb;
    PF_PixelFloat want;
  } rows[] = {
      {{0, 0, 0.5f}, Px(0.5f, 0.5f, 0.5f, 0)},
      {{0.7f, -0.0f, 0.25f}, Px(0.25f, 0.25f, 0.25f, 0)},  // -0 saturation is grey too
      {{0, 1, 1}, Px(1, 0, 0, 0)},
      {{1.0f / 3, 1, 1}, Px(0, 1, 0, 0)},
      {{2.0f / 3, 1, 1}, Px(0, 0, 1, 0)},
      {{1, 0.5f, 1}, Px(1, 0.5f, 1, 0)},               // hue 1: the last row with f = 0
      {{0, 2, 1}, Px(1, -1, -1, 0)},                   // saturation above 1: p negative
      {{0.25f, 0.5f, 0.8f}, Px(0.6f, 0.8f, 0.4f, 0)},  // sector 1, f = 0.5
      {{0.75f, 0.5f, 0.8f}, Px(0.6f, 0.4f, 0.8f, 0)},  // sector 4, f = 0.5
      {{0.5f, 0.5f, 0.8f}, Px(0.4f, 0.8f, 0.8f, 0)},   // sector 3, f = 0
      // Negative hues: floor -1 keeps its low 8 bits, 255, and takes the last row.
      {{-0.1f, 0.5f, 1}, Px(1, 0.5f, 1 + 0.5f * 255.6f, 0)},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    ExpectPixel(r, rows[r].want, HSB2RGB(&rows[r].hsb), 2e-5f);
  }
}

// Hues whose sector has no 32-bit integer (NaN, infinities, magnitudes of 2^31 and more,
// all of which are multiples of 256) take sector 0: red = v, blue = p.
TEST(HSB2RGB, NonFiniteAndHugeHuesTakeSectorZero) {
  for (float hue : {kNaN, kInf, -kInf, 1e10f, -1e10f, 3.6e9f, 3e38f}) {
    const PF_PixelFloat_HSB hsb{hue, 0.5f, 0.8f};
    const PF_PixelFloat got = HSB2RGB(&hsb);
    EXPECT_EQ(got.red, 0.8f) << "hue " << hue;
    EXPECT_EQ(got.blue, 0.4f) << "hue " << hue;
    EXPECT_EQ(got.alpha, 0.0f) << "hue " << hue;
  }
  // Just inside the 32-bit range the low 8 bits still pick the row: 2^24 * 6 is a multiple
  // of 256 (sector 0) and 341.5 * 6 = 2049 has low bits 1 (sector 1).
  const PF_PixelFloat_HSB big{16777216.0f, 0.5f, 0.8f}, odd{341.5f, 0.5f, 0.8f};
  EXPECT_EQ(HSB2RGB(&big).red, 0.8f);
  EXPECT_EQ(HSB2RGB(&odd).green, 0.8f);
}

TEST(HSB, RoundTripsReturnTheColour) {
  // Primaries, secondaries and greys come back exactly.
  const PF_PixelFloat exact[] = {Px(1, 0, 0, 0),          Px(0, 1, 0, 0), Px(0, 0, 1, 0),
                                 Px(1, 1, 0, 0),          Px(0, 1, 1, 0), Px(1, 0, 1, 0),
                                 Px(0.5f, 0.5f, 0.5f, 0), Px(0, 0, 0, 0)};
  for (int r = 0; r < static_cast<int>(std::size(exact)); ++r) {
    const PF_PixelFloat_HSB hsb = RGB2HSB(exact[r].red, exact[r].green, exact[r].blue);
    ExpectPixel(r, exact[r], HSB2RGB(&hsb));
  }
  // Any other colour with a positive largest component comes back within a few float
  // roundings of its brightness. (A largest component of 0 or below gives an infinite or
  // negative saturation, which does not come back.)
  int row = 0;
  for (float r = -0.25f; r <= 1.5f; r += 0.125f) {
    for (float g = 0; g <= 1; g += 0.0625f) {
      for (float b = 0.125f; b <= 2; b += 0.25f) {
        const PF_PixelFloat want = Px(r, g, b, 0);
        const PF_PixelFloat_HSB hsb = RGB2HSB(r, g, b);
        ExpectPixel(row++, want, HSB2RGB(&hsb),
                    4e-7f * std::fmax(1.0f, std::fabs(hsb.brightness) * 8));
      }
    }
  }
}

}  // namespace
