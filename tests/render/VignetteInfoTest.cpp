// The shading record: sizes, squares and reciprocals, the feather clamp, the pixel-to-window
// mapping and the folded grading values, checked against worked numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

#include "RenderCall.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct UV {
  float u, v;
};
// Applies the record's mapping as its contract states it: u = (a x + b y) + c, row by row.
UV Map(const VignetteInfo& info, A_long x, A_long y) {
  const auto& m = info.toWindow;
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  return UV{(m[0][0] * fx + m[0][1] * fy) + m[0][2], (m[1][0] * fx + m[1][1] * fy) + m[1][2]};
}

TEST(VignetteInfo, DefaultsGiveTheFullFrameEllipse) {
  RenderCall host;
  const VignetteInfo& i = host.Build();
  // 1920 x 1080, feather 100: aspect 16/9, so the feather is 56.25 vertically.
  const struct {
    const char* name;
    float got, want;
  } rows[] = {
      {"halfWidth", i.halfWidth, 960},
      {"halfHeight", i.halfHeight, 540},
      {"scaleX", i.scaleX, 1.0f / 921600},
      {"scaleY", i.scaleY, 1.0f / 291600},
      {"outerAB", i.outerAB, 518400},
      {"innerHalfWidth", i.innerHalfWidth, 860},
      {"innerHalfHeight", i.innerHalfHeight, 483.75f},
      {"innerAB", i.innerAB, 416025},
      {"innerA2", i.innerA2, 739600},
      {"innerB2", i.innerB2, 234014.0625f},
      {"innerInvA2", i.innerInvA2, 1.0f / 739600},
      {"innerInvB2", i.innerInvB2, 1.0f / 234014.0625f},
      {"outerA2", i.outerA2, 921600},
      {"outerB2", i.outerB2, 291600},
      {"aspect", i.aspect, 16.0f / 9},
      {"feather", i.feather, 100},
      {"featherY", i.featherY, 0},
      {"inSaturation", i.inSaturation, 1},
      {"outSaturation", i.outSaturation, 1},
      {"mix", i.mix, 1},
      {"u of the origin row", i.toWindow[0][2], -960},
      {"v of the origin column", i.toWindow[1][2], -540},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    EXPECT_FLOAT_EQ(rows[r].want, rows[r].got) << rows[r].name;
  }
  EXPECT_TRUE(i.isEllipse);
  EXPECT_FALSE(i.invert);
  EXPECT_EQ(i.falloff, FALLOFF_LINEAR);
  EXPECT_EQ(i.colorModel, COLOR_MODEL_CDL);
  EXPECT_TRUE(i.clampOutBlack);
  EXPECT_FALSE(i.clampOutWhite);
  EXPECT_TRUE(i.clampInBlack);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(i.inOffset[k], 0.0f);
    EXPECT_EQ(i.inInvGamma[k], 1.0f);
    EXPECT_EQ(i.inGain[k], 1.0f);
    EXPECT_EQ(i.outOffset[k], 0.0f);
    EXPECT_EQ(i.outInvGamma[k], 1.0f);
    EXPECT_EQ(i.outGain[k], 1.0f);
  }
  EXPECT_EQ(i.inData, &host.InData());
}

TEST(VignetteInfo, FeatherIsClampedToHalfWidthMinusOne) {
  const struct {
    A_long type;
    double width, feather;
    float feather_want, inner_half_width_want;
  } rows[] = {
      {WINDOW_ELLIPSE, 400, 200, 199, 1},  // equal to half the width
      {WINDOW_ELLIPSE, 400, 500, 199, 1},  // beyond it
      {WINDOW_RECTANGLE, 400, 200, 199, 1},
      {WINDOW_RECTANGLE, 400, 500, 199, 1},
      {WINDOW_ELLIPSE, 400, 199.5, 199.5f, 0.5f},  // below: kept
      {WINDOW_ELLIPSE, 400, 0, 0, 200},
      {WINDOW_ELLIPSE, 1, 5, -0.5f, 1},     // narrower than 2: the clamp goes negative
      {WINDOW_ELLIPSE, 400, kNaN, 199, 1},  // NaN takes the widest feather
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    RenderCall host;
    host.SetWindow(rows[r].type, rows[r].width, 100, rows[r].feather);
    const VignetteInfo& i = host.Build();
    EXPECT_EQ(i.feather, rows[r].feather_want) << "row " << r;
    EXPECT_EQ(i.innerHalfWidth, rows[r].inner_half_width_want) << "row " << r;
  }
}

TEST(VignetteInfo, RectangleKeepsFeatherSlopesAndNoEllipseTerms) {
  RenderCall host;
  host.SetWindow(WINDOW_RECTANGLE, 200, 100, 20);
  const VignetteInfo& i = host.Build();
  EXPECT_FALSE(i.isEllipse);
  EXPECT_EQ(i.aspect, 2.0f);
  EXPECT_EQ(i.featherY, 10.0f);
  EXPECT_EQ(i.scaleX, 1.0f / 20);
  EXPECT_EQ(i.scaleY, 1.0f / 10);
  EXPECT_EQ(i.innerHalfWidth, 80.0f);
  EXPECT_EQ(i.innerHalfHeight, 40.0f);
  for (float f : {i.outerAB, i.innerAB, i.innerA2, i.innerB2, i.innerInvA2, i.innerInvB2, i.outerA2,
                  i.outerB2}) {
    EXPECT_EQ(f, 0.0f);
  }
  host.SetFloat(PARAM_FEATHER, 0);  // hard edge: the slopes are never read then
  EXPECT_EQ(host.Build().scaleX, kInf);
  EXPECT_EQ(host.Info().scaleY, kInf);
}

TEST(VignetteInfo, OnlyWindowTypeTwoIsARectangle) {
  const struct {
    A_long type;
    bool ellipse;
  } rows[] = {{1, true},  {2, false},        {0, true},        {3, true},
              {-2, true}, {INT32_MAX, true}, {INT32_MIN, true}};
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    RenderCall host;
    host.SetPopup(PARAM_WINDOW_TYPE, rows[r].type);
    EXPECT_EQ(host.Build().isEllipse, rows[r].ellipse) << "row " << r;
  }
}

TEST(VignetteInfo, CheckboxesCountByTheirLowByte) {
  const struct {
    A_long value;
    bool on;
  } rows[] = {{0, false}, {1, true}, {2, true}, {0x100, false}, {0x101, true}, {-1, true}};
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    RenderCall host;
    for (A_long i :
         {PARAM_INVERT, PARAM_CLAMP_OUT_BLACK, PARAM_CLAMP_OUT_WHITE, PARAM_CLAMP_IN_BLACK}) {
      host.SetCheckbox(i, rows[r].value);
    }
    const VignetteInfo& i = host.Build();
    EXPECT_EQ(i.invert, rows[r].on) << "row " << r;
    EXPECT_EQ(i.clampOutBlack, rows[r].on) << "row " << r;
    EXPECT_EQ(i.clampOutWhite, rows[r].on) << "row " << r;
    EXPECT_EQ(i.clampInBlack, rows[r].on) << "row " << r;
  }
}

// Per-channel values are the common value folded in: offsets add, gains multiply, gammas
// become exponents 1 / (Gamma * channel Gamma). Distinct numbers per slot catch a slot read
// from the wrong parameter.
TEST(VignetteInfo, GradingGroupsFoldTheCommonValue) {
  RenderCall host;
  const double in[12] = {0.5,  2, 3,                            // common Offset, Gamma, Gain
                         0.25, 1, 2, -0.5, 4, 0.5, 1, 0.5, 0};  // red, green, blue
  const double out[12] = {-1, 0.5, 0.25, 0.5, 2, 4, 0.25, 1, 8, -0.25, 8, 1};
  host.SetFloat(PARAM_IN_OFFSET, in[0]);
  host.SetFloat(PARAM_IN_GAMMA, in[1]);
  host.SetFloat(PARAM_IN_GAIN, in[2]);
  host.SetFloat(PARAM_OUT_OFFSET, out[0]);
  host.SetFloat(PARAM_OUT_GAMMA, out[1]);
  host.SetFloat(PARAM_OUT_GAIN, out[2]);
  for (int j = 0; j < 9; ++j) {
    host.SetFloat(PARAM_IN_RED_OFFSET + j, in[3 + j]);
    host.SetFloat(PARAM_OUT_RED_OFFSET + j, out[3 + j]);
  }
  const VignetteInfo& i = host.Build();
  const struct {
    const char* name;
    const float* got;
    float want[4];
  } rows[] = {
      {"inOffset", i.inOffset, {0.5f, 0.75f, 0, 1.5f}},
      {"inInvGamma", i.inInvGamma, {0.5f, 0.5f, 0.125f, 1}},
      {"inGain", i.inGain, {3, 6, 1.5f, 0}},
      {"outOffset", i.outOffset, {-1, -0.5f, -0.75f, -1.25f}},
      {"outInvGamma", i.outInvGamma, {2, 1, 2, 0.25f}},
      {"outGain", i.outGain, {0.25f, 1, 2, 0.25f}},
  };
  for (const auto& row : rows) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(row.want[k], row.got[k]) << row.name << "[" << k << "]";
    }
  }
}

TEST(VignetteInfo, GradingFoldWorkedExamples) {
  RenderCall host;
  host.SetFloat(PARAM_IN_GAMMA, 2);
  host.SetFloat(PARAM_IN_RED_GAMMA, 4);
  host.SetFloat(PARAM_IN_OFFSET, 0.1);
  host.SetFloat(PARAM_IN_RED_OFFSET, 0.2);
  host.SetFloat(PARAM_OUT_GAMMA, 0);  // allowed by the slider: an infinite exponent
  const VignetteInfo& i = host.Build();
  EXPECT_EQ(i.inInvGamma[1], 0.125f);
  EXPECT_EQ(i.inInvGamma[0], 0.5f);
  EXPECT_FLOAT_EQ(i.inOffset[1], 0.3f);
  EXPECT_EQ(i.inOffset[0], 0.1f);
  EXPECT_EQ(i.outInvGamma[0], kInf);
  EXPECT_EQ(i.outInvGamma[2], kInf);
}

TEST(VignetteInfo, MappingWithoutScaleIsAShiftToTheOrigin) {
  RenderCall host;
  host.SetOrigin(100.5, 50.25);
  const VignetteInfo& i = host.Build();
  const struct {
    A_long x, y;
    float u, v;
  } rows[] = {{0, 0, -100.5f, -50.25f}, {100, 50, -0.5f, -0.25f}, {300, 10, 199.5f, -40.25f}};
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    const UV p = Map(i, rows[r].x, rows[r].y);
    EXPECT_EQ(p.u, rows[r].u) << Miss(r, "u", rows[r].u, p.u);
    EXPECT_EQ(p.v, rows[r].v) << Miss(r, "v", rows[r].v, p.v);
  }
}

// u runs along the window's width, v along its height; the window turns clockwise on screen
// (rows grow downward), and offsets are measured in full-resolution square pixels.
TEST(VignetteInfo, MappingTurnsAndScalesToFullResolutionSquarePixels) {
  const struct {
    double degrees;
    A_long dsx_num, dsx_den, dsy_num, dsy_den, par_num, par_den;
  } setups[] = {{90, 1, 1, 1, 1, 1, 1},
                {0, 1, 2, 1, 2, 1, 1},
                {0, 1, 1, 1, 1, 2, 1},
                {30, 1, 2, 1, 4, 10, 11},
                {-135, 1, 3, 1, 3, 3, 2}};
  const A_long pixels[][2] = {{480, 270}, {530, 270}, {480, 300}, {377, 123}, {0, 1079}};
  for (int s = 0; s < static_cast<int>(std::size(setups)); ++s) {
    const auto& k = setups[s];
    RenderCall host;
    host.SetOrigin(480, 270);
    host.SetAngle(k.degrees);
    host.InData().downsample_x = {k.dsx_num, static_cast<A_u_long>(k.dsx_den)};
    host.InData().downsample_y = {k.dsy_num, static_cast<A_u_long>(k.dsy_den)};
    host.InData().pixel_aspect_ratio = {k.par_num, static_cast<A_u_long>(k.par_den)};
    const VignetteInfo& i = host.Build();
    // Independently: scale the offset to square full-resolution pixels, then rotate the
    // point by the angle the other way (clockwise angle, y down).
    const double theta = k.degrees * 3.14159265358979323846 / 180;
    for (int p = 0; p < static_cast<int>(std::size(pixels)); ++p) {
      const double dx = (pixels[p][0] - 480.0) * k.par_num / k.par_den * k.dsx_den / k.dsx_num;
      const double dy = (pixels[p][1] - 270.0) * k.dsy_den / k.dsy_num;
      const double u = dx * std::cos(theta) + dy * std::sin(theta);
      const double v = -dx * std::sin(theta) + dy * std::cos(theta);
      const UV got = Map(i, pixels[p][0], pixels[p][1]);
      // Float rounding of the terms, which reach a few thousand at these scales.
      const double tol = 1e-6 * (1 + 5 * (480 + 270 + pixels[p][0] + pixels[p][1]));
      EXPECT_NEAR(u, got.u, tol) << "setup " << s << ", pixel " << p;
      EXPECT_NEAR(v, got.v, tol) << "setup " << s << ", pixel " << p;
    }
  }
}

TEST(VignetteInfo, RightAngleWorkedNumbers) {
  RenderCall host;
  host.SetOrigin(480, 270);
  host.SetAngle(90);
  const VignetteInfo& i = host.Build();
  const UV right = Map(i, 490, 270);  // 10 to the right of the origin
  const UV below = Map(i, 480, 280);  // 10 below
  EXPECT_NEAR(right.u, 0, 1e-4);
  EXPECT_FLOAT_EQ(right.v, -10);
  EXPECT_FLOAT_EQ(below.u, 10);
  EXPECT_NEAR(below.v, 0, 1e-4);
}

}  // namespace
