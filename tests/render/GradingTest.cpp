// Grading in the float core: identity, Mix, the parameter blend in the feather band, both
// colour models, clamps, saturation, and where the host's pow is called.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RenderCall.h"

namespace {

// Rows that want NaN rely on ExpectPixel and SameFloat taking two NaNs as equal, because == is
// false for NaN against NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Ellipse 200 x 100, feather 20, Linear, at the origin: (0, 0) has w = 1, (90, 0) w = 0.5
// (halfway across the band), (150, 0) w = 0.
constexpr A_long kInside = 0, kBand = 90, kOutside = 150;

// Sets the window alone. A test adds its grading settings after this and then calls Build before
// it shades a pixel.
void GradingWindow(RenderCall& host) { host.SetWindow(WINDOW_ELLIPSE, 200, 100, 20); }

// Ready-made parameter and value pairs, so that a row of settings can name them beside its own.
// Each one moves away from the defaults described at Case below, so a row without kLegacy is
// graded by the CDL model.
const std::pair<A_long, double> kLegacy{PARAM_COLOR_MODEL, COLOR_MODEL_LEGACY};
const std::pair<A_long, double> kNoInClamp{PARAM_CLAMP_IN_BLACK, 0};
const std::pair<A_long, double> kNoBlackClamp{PARAM_CLAMP_OUT_BLACK, 0};
const std::pair<A_long, double> kWhiteClamp{PARAM_CLAMP_OUT_WHITE, 1};

// The worked numbers in the band rest on w being exactly 0.5, as in 0.5 * 2 + 0.5 * 1 = 1.5 for a
// gain. If this test fails, look at the window before the grading in the other tests.
TEST(Grading, GradingWindowWeights) {
  RenderCall host;
  GradingWindow(host);
  host.Build();
  EXPECT_EQ(host.Weight(kInside, 0), 1.0f);
  EXPECT_EQ(host.Weight(kBand, 0), 0.5f);
  EXPECT_EQ(host.Weight(kOutside, 0), 0.0f);
}

// Identity sets, saturation 1, Mix 1, clamps off: every pixel comes back bit for bit,
// under both colour models, inside, in the band and outside, whatever its values.
TEST(Grading, IdentityReturnsEveryPixelUnchanged) {
  // Values that real arithmetic would disturb: 0 + 1 * -0.0 gives +0.0, and 3e38 is close to the
  // largest float. They can come back bit for bit if identity sets skip the formula, not if they
  // are merely evaluated with neutral numbers.
  const PF_PixelFloat pixels[] = {
      Px(0, 0, 0, 0),        Px(1, 1, 1, 1),           Px(0.2f, 0.4f, 0.8f, 0.5f),
      Px(-0.5f, 1.5f, 7, 2), Px(1e-30f, -0.0f, 3e38f), Px(kNaN, kInf, -kInf, kNaN),
  };
  for (A_long model : {COLOR_MODEL_LEGACY, COLOR_MODEL_CDL}) {
    RenderCall host;
    GradingWindow(host);
    host.ClampsOff();
    host.SetPopup(PARAM_COLOR_MODEL, model);
    host.Build();
    // Reset after Build, so that the count covers just the Shade calls below.
    ResetPowCalls();
    // The row number runs on across the three places: rows 0 to 5 are inside, 6 to 11 in the band
    // and 12 to 17 outside.
    int row = 0;
    for (A_long x : {kInside, kBand, kOutside}) {
      for (const PF_PixelFloat& p : pixels) ExpectPixel(row++, p, host.Shade(x, 0, p));
    }
    EXPECT_EQ(PowCalls(), 0) << "model " << model;
  }
}

// The settings would change both pixels at full Mix, and the white clamp would cut 1.5 and 9. A
// Mix below 0 or NaN must act like 0. Multiplying by a NaN weight would turn the channels into
// NaN, so a plain blend cannot give this result.
TEST(Grading, MixZeroReturnsTheInputEvenWithClampsOn) {
  RenderCall host;
  GradingWindow(host);
  host.Set({{PARAM_IN_GAIN, 3}, {PARAM_OUT_OFFSET, 0.5}, {PARAM_IN_SATURATION, 0}, kWhiteClamp});
  const PF_PixelFloat pixels[] = {Px(-0.5f, 1.5f, 0.25f, 0.5f), Px(-3, 9, kNaN, 2)};
  int row = 0;
  // The same host is reused and Build is called again after each new Mix. Rows count on through
  // the loops, so row 6 is the first pixel with Mix -1.
  for (double mix : {0.0, -1.0, static_cast<double>(kNaN)}) {
    host.SetFloat(PARAM_MIX, mix);
    host.Build();
    for (A_long x : {kInside, kBand, kOutside}) {
      for (const PF_PixelFloat& p : pixels) ExpectPixel(row++, p, host.Shade(x, 0, p));
    }
  }
}

// One channel graded at a chosen place, from the defaults (CDL, clamp input black and clamp
// output black on). Every case grades red only and checks it against a worked number;
// green, blue and alpha must come through untouched.
struct Case {
  const char* what;
  // Applied in addition to the window and the defaults, so a row lists just what differs.
  RenderCall::Settings settings;
  A_long x;
  float in, want;
};

// Each case gets a fresh host, so settings cannot leak from one row into the next.
void RunCases(const Case* cases, int count) {
  for (int r = 0; r < count; ++r) {
    const Case& c = cases[r];
    RenderCall host;
    GradingWindow(host);
    host.Set(c.settings);
    host.Build();
    const PF_PixelFloat got = host.Shade(c.x, 0, Px(c.in, 0.25f, 0.75f, 0.5f));
    // Red has a small tolerance because its wanted number is rounded separately from the render's
    // own steps. The other channels are compared exactly: their sets are the identity, and their
    // values lie within 0..1, where the clamps change nothing.
    EXPECT_TRUE(SameFloat(c.want, got.red, 2e-7f))
        << c.what << ": " << Miss(r, "red", c.want, got.red);
    EXPECT_EQ(got.green, 0.25f) << c.what;
    EXPECT_EQ(got.blue, 0.75f) << c.what;
    EXPECT_EQ(got.alpha, 0.5f) << c.what;
  }
}

// Legacy computes o + g * c^(1/gamma), here 0.1 + 2 * 0.5^2 = 0.6. In the band the parameters are
// blended first and the formula runs once: offsets 0.5 and -0.25 give 0.125, and 0.125 + 0.5 =
// 0.625. The gamma 0 rows fit an infinite exponent, which takes 0.999 to 0 and leaves 1 at 1. Mix
// comes after grading: 0.5 * 0.4 + 0.5 * 0.8 = 0.6.
TEST(Grading, LegacyWorkedNumbers) {
  const Case cases[] = {
      {"band, inside gain 2: gains blend to 1.5",
       {kLegacy, {PARAM_IN_RED_GAIN, 2}},
       kBand,
       0.4f,
       0.6f},
      // 0.25^0.75 = 2^-1.5, not the mean of 0.5 and 0.25.
      {"band, inside gamma 2: exponents 0.5 and 1 blend to 0.75",
       {kLegacy, {PARAM_IN_RED_GAMMA, 2}},
       kBand,
       0.25f,
       static_cast<float>(1 / (2 * std::sqrt(2.0)))},
      {"inside gamma 2: square root", {kLegacy, {PARAM_IN_RED_GAMMA, 2}}, kInside, 0.25f, 0.5f},
      {"inside gamma 2 does not reach outside",
       {kLegacy, {PARAM_IN_RED_GAMMA, 2}},
       kOutside,
       0.25f,
       0.25f},
      {"o + g c^e",
       {kLegacy, {PARAM_IN_RED_OFFSET, 0.1}, {PARAM_IN_RED_GAIN, 2}, {PARAM_IN_RED_GAMMA, 0.5}},
       kInside,
       0.5f,
       0.6f},
      {"outside gain on an outside pixel",
       {kLegacy, {PARAM_OUT_RED_GAIN, 0.5}},
       kOutside,
       0.8f,
       0.4f},
      {"band: offsets blend",
       {kLegacy, {PARAM_IN_RED_OFFSET, 0.5}, {PARAM_OUT_RED_OFFSET, -0.25}},
       kBand,
       0.5f,
       0.625f},
      {"gamma 0: below 1 gives the offset",
       {kLegacy, {PARAM_IN_RED_GAMMA, 0}, {PARAM_IN_RED_OFFSET, 0.25}},
       kInside,
       0.999f,
       0.25f},
      {"gamma 0: 0 gives the offset",
       {kLegacy, {PARAM_IN_RED_GAMMA, 0}, {PARAM_IN_RED_OFFSET, 0.25}},
       kInside,
       0.0f,
       0.25f},
      {"gamma 0: exactly 1 gives offset + gain",
       {kLegacy, {PARAM_IN_RED_GAMMA, 0}, {PARAM_IN_RED_OFFSET, 0.25}},
       kInside,
       1.0f,
       1.25f},
      {"clamp input black has no effect",
       {kLegacy, {PARAM_IN_RED_OFFSET, -0.5}, kNoBlackClamp},
       kInside,
       0.25f,
       -0.25f},
      {"mix 0.5 with gain 2",
       {kLegacy, {PARAM_IN_RED_GAIN, 2}, {PARAM_MIX, 0.5}},
       kInside,
       0.4f,
       0.6f},
      {"clamp output white", {kLegacy, {PARAM_IN_RED_GAIN, 2}, kWhiteClamp}, kInside, 0.8f, 1.0f},
      {"over-range without clamp", {kLegacy, {PARAM_IN_RED_GAIN, 2}}, kInside, 0.8f, 1.6f},
  };
  RunCases(cases, static_cast<int>(std::size(cases)));
}

// CDL applies gain and offset before the power: (2 * 0.5 + 0.1)^2 = 1.21. Clamp input black acts
// on that base, not on the incoming channel. An unknown colour model skips the channel formula but
// not the later steps, so -0.4 still becomes 0 through clamp output black.
TEST(Grading, CdlWorkedNumbers) {
  // With 0.1 coming in, the base is -0.1. The rows sharing this offset differ just in their
  // clamps, which shows which of the two clamps produced the 0.
  const std::pair<A_long, double> offsetMinus02{PARAM_IN_RED_OFFSET, -0.2};
  const Case cases[] = {
      {"(g c + o)^e",
       {{PARAM_IN_RED_OFFSET, 0.1}, {PARAM_IN_RED_GAIN, 2}, {PARAM_IN_RED_GAMMA, 0.5}},
       kInside,
       0.5f,
       1.21f},
      {"clamp input black: the base becomes 0", {offsetMinus02}, kInside, 0.1f, 0.0f},
      {"clamp input black alone: 0, not -0.1", {offsetMinus02, kNoBlackClamp}, kInside, 0.1f, 0.0f},
      {"no input clamp: -0.1, then clamp output black",
       {offsetMinus02, kNoInClamp},
       kInside,
       0.1f,
       0.0f},
      {"no clamps: -0.1", {offsetMinus02, kNoInClamp, kNoBlackClamp}, kInside, 0.1f, 0.1f - 0.2f},
      {"clamp input black before a fractional power: 0, not NaN",
       {{PARAM_IN_RED_OFFSET, -0.5}, {PARAM_IN_RED_GAMMA, 2}},
       kInside,
       0.25f,
       0.0f},
      {"negative base, fractional exponent: NaN",
       {kNoInClamp, kNoBlackClamp, {PARAM_IN_RED_OFFSET, -0.5}, {PARAM_IN_RED_GAMMA, 2}},
       kInside,
       0.25f,
       kNaN},
      {"output clamps keep NaN",
       {kNoInClamp, kWhiteClamp, {PARAM_IN_RED_OFFSET, -0.5}, {PARAM_IN_RED_GAMMA, 2}},
       kInside,
       0.25f,
       kNaN},
      {"band: (1.5 c)^0.75",
       {{PARAM_IN_RED_GAIN, 2}, {PARAM_IN_RED_GAMMA, 2}},
       kBand,
       0.5f,
       static_cast<float>(std::exp(0.75 * std::log(0.75)))},
      {"colour model 3: untouched",
       {{PARAM_COLOR_MODEL, 3}, {PARAM_IN_RED_GAIN, 2}},
       kInside,
       0.4f,
       0.4f},
      {"colour model 0: untouched, clamps still apply",
       {{PARAM_COLOR_MODEL, 0}, {PARAM_IN_RED_GAIN, 2}},
       kInside,
       -0.4f,
       0.0f},
      {"colour model -1: untouched, Mix still applies",
       {{PARAM_COLOR_MODEL, -1}, {PARAM_MIX, 0.5}},
       kInside,
       0.4f,
       0.4f},
  };
  RunCases(cases, static_cast<int>(std::size(cases)));
}

// Each channel reads its own slot.
TEST(Grading, ChannelsReadTheirOwnSets) {
  // The six settings differ by channel and side, so a swapped slot shows up. Inside: 2 * 0.25 =
  // 0.5, 0.5 + 0.125 = 0.625, and the root of 0.0625 is 0.25. Outside: 0.25 + 0.5 = 0.75, 0.5 *
  // 0.5 = 0.25 and 4 * 0.0625 = 0.25.
  RenderCall host;
  GradingWindow(host);
  host.Set({{PARAM_IN_RED_GAIN, 2},
            {PARAM_IN_GREEN_OFFSET, 0.125},
            {PARAM_IN_BLUE_GAMMA, 2},
            {PARAM_OUT_RED_OFFSET, 0.5},
            {PARAM_OUT_GREEN_GAIN, 0.5},
            {PARAM_OUT_BLUE_GAIN, 4}});
  host.Build();
  const PF_PixelFloat in = Px(0.25f, 0.5f, 0.0625f, 0.75f);
  ExpectPixel(0, Px(0.5f, 0.625f, 0.25f, 0.75f), host.Shade(kInside, 0, in));
  ExpectPixel(1, Px(0.75f, 0.25f, 0.25f, 0.75f), host.Shade(kOutside, 0, in));
}

// Each wanted channel can be checked without HSB as max + factor * (c - max). For factor 2 on (1,
// 0.5, 0) that is 1, 1 + 2 * -0.5 = 0 and 1 + 2 * -1 = -1.
TEST(Grading, SaturationScalesThroughHsb) {
  const struct {
    const char* what;
    double in_sat, out_sat;
    A_long x;
    PF_PixelFloat in, want;
  } rows[] = {
      // Grey at the level of the largest channel, not at the luminance.
      {"saturation 0 inside", 0, 1, kInside, Px(0.2f, 0.4f, 0.8f, 0.3f),
       Px(0.8f, 0.8f, 0.8f, 0.3f)},
      {"outside factor on an outside pixel", 1, 0, kOutside, Px(0.2f, 0.4f, 0.8f),
       Px(0.8f, 0.8f, 0.8f)},
      {"inside factor does not reach outside", 0, 1, kOutside, Px(0.2f, 0.4f, 0.8f),
       Px(0.2f, 0.4f, 0.8f)},
      // Hue 1/12, saturation 1 doubled to 2, no limit at 1: p = -1, t = 0.
      {"saturation 2", 2, 1, kInside, Px(1, 0.5f, 0), Px(1, 0, -1)},
      // Band: factor 0.5 * 0 + 0.5 * 1 = 0.5 on hue 1/12: p = 0.5, t = 0.75.
      {"band blends the factors", 0, 1, kBand, Px(1, 0.5f, 0, 0.25f), Px(1, 0.75f, 0.5f, 0.25f)},
      // Largest channel 0 and another below it: an infinite saturation, whose round trip
      // would be NaN; the limit moves each channel from the brightness by the factor.
      {"largest channel 0, factor 0.5", 1, 0.5, kOutside, Px(-0.1f, 0, 0), Px(-0.05f, 0, 0)},
      {"largest channel 0, factor 0", 1, 0, kOutside, Px(-0.1f, 0, -0.5f), Px(0, 0, 0)},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    RenderCall host;
    GradingWindow(host);
    // Some rows want negative channels, which clamp output black would raise to 0.
    host.ClampsOff();
    host.Set({{PARAM_IN_SATURATION, rows[r].in_sat}, {PARAM_OUT_SATURATION, rows[r].out_sat}});
    host.Build();
    ExpectPixel(r, rows[r].want, host.Shade(rows[r].x, 0, rows[r].in), 1e-6f);
  }
}

// The host's pow runs only for channels whose set (in the band: either set) is not the
// identity.
TEST(Grading, HostPowOnlyForChannelsThatChange) {
  // The skip looks at the whole set, not at the exponent: a gain of 2 with gamma 1 still costs one
  // call. A band pixel costs one call per changed channel, not one per side, because the sets are
  // blended before the power. A common gamma reaches all three channels, hence 3.
  const struct {
    const char* what;
    RenderCall::Settings settings;
    A_long x;
    long calls;
  } rows[] = {
      {"identity", {}, kBand, 0},
      {"inside red gain, inside", {{PARAM_IN_RED_GAIN, 2}}, kInside, 1},
      {"inside red gain, band", {{PARAM_IN_RED_GAIN, 2}}, kBand, 1},
      {"inside red gain, outside", {{PARAM_IN_RED_GAIN, 2}}, kOutside, 0},
      {"common inside gamma, inside", {{PARAM_IN_GAMMA, 2}}, kInside, 3},
      {"outside blue offset, band", {{PARAM_OUT_BLUE_OFFSET, 0.1}}, kBand, 1},
      {"saturation only", {{PARAM_IN_SATURATION, 0.5}}, kInside, 0},
      {"Mix 0", {{PARAM_IN_GAIN, 2}, {PARAM_MIX, 0}}, kInside, 0},
      {"colour model 3", {{PARAM_IN_GAIN, 2}, {PARAM_COLOR_MODEL, 3}}, kInside, 0},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    RenderCall host;
    GradingWindow(host);
    host.Set(rows[r].settings);
    host.Build();
    ResetPowCalls();
    // The graded pixel is dropped, since just the number of pow calls matters here.
    host.Shade(rows[r].x, 0, Px(0.25f, 0.5f, 0.75f));
    EXPECT_EQ(PowCalls(), rows[r].calls) << "row " << r << ": " << rows[r].what;
  }
}

}  // namespace
