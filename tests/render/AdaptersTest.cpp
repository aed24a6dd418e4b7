// Integer pixel adapters: exact identity for every 8-bit and 16-bit value, truncation on the
// way out, clamping to white and to 0 (NaN too), alpha copied, and the BGRA byte order.
#include <gtest/gtest.h>

#include <limits>

#include "RenderCall.h"

namespace {

// A grading that sets red to a fixed value: Legacy with red gain 0 gives c' = red offset.
void RedBecomes(RenderCall& host, double value) {
  host.SetPopup(PARAM_COLOR_MODEL, COLOR_MODEL_LEGACY);
  host.ClampsOff();
  host.SetFloat(PARAM_IN_RED_GAIN, 0);
  host.SetFloat(PARAM_OUT_RED_GAIN, 0);
  host.SetFloat(PARAM_IN_RED_OFFSET, value);
  host.SetFloat(PARAM_OUT_RED_OFFSET, value);
}

// Defaults (identity grading, clamps as shipped) over a window with a band, so that pixels
// inside, in the band and outside are all covered.
TEST(Adapters, IdentityReturnsEveryValueUnchanged) {
  RenderCall host;
  host.SetWindow(WINDOW_ELLIPSE, 200, 100, 20);
  host.Build();
  const A_long xs[] = {0, 90, 150};
  for (int v = 0; v <= 255; ++v) {
    const A_u_char b = static_cast<A_u_char>(v);
    const A_u_char c = static_cast<A_u_char>(255 - v);
    for (A_long x : xs) {
      PF_Pixel in{b, c, b, c}, out{};
      Blend_8(host.Refcon(), x, 0, &in, &out);
      EXPECT_TRUE(out.alpha == b && out.red == c && out.green == b && out.blue == c)
          << "8-bit " << v;
      PF_Pixel bgra_out{};
      Blend_BGRA_4444_8u(host.Refcon(), x, 0, &in, &bgra_out);
      EXPECT_TRUE(bgra_out.alpha == b && bgra_out.red == c && bgra_out.green == b &&
                  bgra_out.blue == c)
          << "BGRA " << v;
    }
  }
  for (int v = 0; v <= 32768; ++v) {
    const A_u_short s = static_cast<A_u_short>(v);
    const A_u_short t = static_cast<A_u_short>(32768 - v);
    for (A_long x : xs) {
      PF_Pixel16 in{s, t, s, t}, out{};
      Blend_16(host.Refcon(), x, 0, &in, &out);
      ASSERT_TRUE(out.alpha == s && out.red == t && out.green == s && out.blue == t)
          << "16-bit " << v;
    }
  }
}

// The host's pow receives the channel as the core got it (Legacy, red gain 2: pow(c, 1)).
// 8 bits: the float nearest v / 255, which the double quotient rounded once gives too;
// 16 bits: v / 32768 exactly.
TEST(Adapters, ChannelsReachTheCoreAsExactFractions) {
  RenderCall host;
  host.SetPopup(PARAM_COLOR_MODEL, COLOR_MODEL_LEGACY);
  host.SetFloat(PARAM_IN_RED_GAIN, 2);
  host.Build();
  for (int v = 0; v <= 255; ++v) {
    const float want = static_cast<float>(v / 255.0);
    PF_Pixel in{0, static_cast<A_u_char>(v), 0, 0}, out{};
    Blend_8(host.Refcon(), 960, 540, &in, &out);
    ASSERT_EQ(LastPowBase(), want) << "8-bit " << v;
    A_u_char bgra[4] = {0, 0, static_cast<A_u_char>(v), 0}, bgra_out[4];
    Blend_BGRA_4444_8u(host.Refcon(), 960, 540, reinterpret_cast<PF_Pixel*>(bgra),
                       reinterpret_cast<PF_Pixel*>(bgra_out));
    ASSERT_EQ(LastPowBase(), want) << "BGRA " << v;
  }
  for (int v = 0; v <= 65535; v += 7) {
    PF_Pixel16 in{0, static_cast<A_u_short>(v), 0, 0}, out{};
    Blend_16(host.Refcon(), 960, 540, &in, &out);
    ASSERT_EQ(LastPowBase(), v / 32768.0) << "16-bit " << v;
  }
}

TEST(Adapters, SixteenBitAboveWhiteLeavesAsWhite) {
  RenderCall host;
  host.Build();
  PF_Pixel16 in{40000, 32769, 65535, 40000}, out{};
  Blend_16(host.Refcon(), 0, 0, &in, &out);
  EXPECT_EQ(out.alpha, 40000);  // alpha is copied, not converted
  EXPECT_EQ(out.red, 32768);
  EXPECT_EQ(out.green, 32768);
  EXPECT_EQ(out.blue, 32768);
}

TEST(Adapters, ResultsAreTruncatedAndClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double result;
    A_u_char want8;
    A_u_short want16;
  } rows[] = {
      {0.999, 254, 32735},  // 254.745 and 32735.2: truncated, not rounded
      {0.5, 127, 16384},   {1.0, 255, 32768},   {1.5, 255, 32768}, {1e30, 255, 32768},
      {0.0039, 0, 127},    {1.0 / 255, 1, 128}, {0, 0, 0},         {-0.5, 0, 0},
      {-1e30, 0, 0},       {nan, 0, 0},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    RenderCall host;
    RedBecomes(host, rows[r].result);
    host.Build();
    PF_Pixel in8{7, 100, 50, 200}, out8{};
    Blend_8(host.Refcon(), 0, 0, &in8, &out8);
    EXPECT_EQ(out8.red, rows[r].want8) << "row " << r;
    EXPECT_TRUE(out8.alpha == 7 && out8.green == 50 && out8.blue == 200) << "row " << r;
    PF_Pixel16 in16{7, 100, 50, 200}, out16{};
    Blend_16(host.Refcon(), 0, 0, &in16, &out16);
    EXPECT_EQ(out16.red, rows[r].want16) << "row " << r;
    EXPECT_TRUE(out16.alpha == 7 && out16.green == 50 && out16.blue == 200) << "row " << r;
  }
}

// A NaN from the CDL power of a negative base (input clamp off) leaves as 0.
TEST(Adapters, NanChannelBecomesZero) {
  RenderCall host;
  host.ClampsOff();
  host.SetFloat(PARAM_IN_GREEN_OFFSET, -0.5);
  host.SetFloat(PARAM_OUT_GREEN_OFFSET, -0.5);
  host.SetFloat(PARAM_IN_GREEN_GAMMA, 2);
  host.SetFloat(PARAM_OUT_GREEN_GAMMA, 2);
  host.Build();
  PF_Pixel in{255, 255, 10, 255}, out{};
  Blend_8(host.Refcon(), 0, 0, &in, &out);
  EXPECT_EQ(out.green, 0);
  EXPECT_EQ(out.red, 255);
}

// Premiere Pro 8-bit frames hold blue, green, red, alpha. The same colour shaded through the
// ARGB and the BGRA adapter must give the same channels, and the alpha byte never changes.
TEST(Adapters, BgraMatchesArgbChannelForChannel) {
  RenderCall host;
  host.SetWindow(WINDOW_ELLIPSE, 200, 100, 20);
  host.SetFloat(PARAM_IN_RED_GAIN, 0.5);
  host.SetFloat(PARAM_IN_GREEN_GAMMA, 2);
  host.SetFloat(PARAM_IN_BLUE_OFFSET, 0.2);
  host.SetFloat(PARAM_OUT_BLUE_GAIN, 0.25);
  host.SetFloat(PARAM_OUT_SATURATION, 0.5);
  host.Build();
  int row = 0;
  for (A_long x : {0, 85, 95, 150}) {
    for (int v = 0; v < 256; v += 17) {
      const A_u_char a = static_cast<A_u_char>(v), r = static_cast<A_u_char>(255 - v),
                     g = static_cast<A_u_char>((v * 7) & 0xFF), b = static_cast<A_u_char>(200);
      PF_Pixel argb{a, r, g, b}, argb_out{};
      Blend_8(host.Refcon(), x, 0, &argb, &argb_out);
      A_u_char bgra[4] = {b, g, r, a}, bgra_out[4] = {};
      Blend_BGRA_4444_8u(host.Refcon(), x, 0, reinterpret_cast<PF_Pixel*>(bgra),
                         reinterpret_cast<PF_Pixel*>(bgra_out));
      EXPECT_EQ(bgra_out[0], argb_out.blue) << "row " << row;
      EXPECT_EQ(bgra_out[1], argb_out.green) << "row " << row;
      EXPECT_EQ(bgra_out[2], argb_out.red) << "row " << row;
      EXPECT_EQ(bgra_out[3], a) << "row " << row;
      ++row;
    }
  }
  // Worked: inside, blue 200 + offset 0.2 (51 of 255) = 251; red 200 halved = 100.
  A_u_char in[4] = {200, 0, 200, 9}, out[4] = {};
  Blend_BGRA_4444_8u(host.Refcon(), 0, 0, reinterpret_cast<PF_Pixel*>(in),
                     reinterpret_cast<PF_Pixel*>(out));
  EXPECT_EQ(out[0], 251);
  EXPECT_EQ(out[2], 100);
  EXPECT_EQ(out[3], 9);
}

}  // namespace
