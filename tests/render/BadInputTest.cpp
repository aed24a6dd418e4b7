// Values a control, an expression or a damaged project can hold: NaN, infinities, 0,
// negative, huge, zero-size windows, feathers beyond the half width, popups outside their
// choices, zero scale numerators. Nothing may crash or reach undefined behaviour (this test
// runs under the sanitizers), and the window must keep every finite pixel finite.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "RenderCall.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const double kBadReals[] = {kNaN,   kInf, -kInf, 0,   -0.0, -1,    -1e30, 1e30, 1e300,
                            -1e300, 0.5,  1,     1.5, 2,    1e-30, 4e-45, 3e38, 1e9};
const A_long kBadInts[] = {INT32_MIN, -65536, -1, 0, 3, 7, 65536, INT32_MAX};
const A_long kPixels[][2] = {{0, 0},         {1, 1},        {959, 539},  {960, 540},
                             {1919, 1079},   {-5, 7},       {100000, 3}, {INT32_MAX, INT32_MIN},
                             {INT32_MIN, 0}, {0, INT32_MAX}};

bool Finite(const PF_PixelFloat& p) {
  return std::isfinite(p.red) && std::isfinite(p.green) && std::isfinite(p.blue) &&
         std::isfinite(p.alpha);
}

// A grading under which w shows in the result: different finite sets and saturations inside
// and outside. With these, a finite w gives a finite pixel.
void VisibleGrade(RenderCall& h) {
  h.SetFloat(PARAM_IN_GAIN, 2);
  h.SetFloat(PARAM_IN_GAMMA, 2);
  h.SetFloat(PARAM_OUT_OFFSET, 0.25);
  h.SetFloat(PARAM_IN_SATURATION, 0.5);
  h.SetFloat(PARAM_OUT_SATURATION, 1.5);
}

// Shades a handful of pixels through every path. When finite is set, w and the float result
// must be finite.
void ShadeAll(RenderCall& host, bool finite, const std::string& what) {
  host.Build();
  for (const auto& xy : kPixels) {
    const A_long x = xy[0], y = xy[1];
    const float w = host.Weight(x, y);
    const PF_PixelFloat out = host.Shade(x, y, Px(0.25f, 0.5f, 0.75f, 1));
    if (finite) {
      EXPECT_TRUE(std::isfinite(w)) << what << " at (" << x << ", " << y << "): w " << w;
      EXPECT_TRUE(Finite(out)) << what << " at (" << x << ", " << y << ")";
    }
    PF_Pixel p8{255, 1, 128, 254}, o8{};
    Blend_8(host.Refcon(), x, y, &p8, &o8);
    EXPECT_EQ(o8.alpha, 255) << what;
    Blend_BGRA_4444_8u(host.Refcon(), x, y, &p8, &o8);
    PF_Pixel16 p16{32768, 0, 16384, 65535}, o16{};
    Blend_16(host.Refcon(), x, y, &p16, &o16);
    EXPECT_EQ(o16.alpha, 32768) << what;
  }
}

TEST(BadInput, WindowValuesKeepFinitePixelsFinite) {
  const struct {
    const char* name;
    std::function<void(RenderCall&, double)> set;
  } reals[] = {
      {"width", [](RenderCall& h, double v) { h.SetFloat(PARAM_WIDTH, v); }},
      {"height", [](RenderCall& h, double v) { h.SetFloat(PARAM_HEIGHT, v); }},
      {"feather", [](RenderCall& h, double v) { h.SetFloat(PARAM_FEATHER, v); }},
      {"width and height",
       [](RenderCall& h, double v) {
         h.SetFloat(PARAM_WIDTH, v);
         h.SetFloat(PARAM_HEIGHT, v);
       }},
      {"width with feather beyond it",
       [](RenderCall& h, double v) {
         h.SetFloat(PARAM_WIDTH, v);
         h.SetFloat(PARAM_FEATHER, 5000);
       }},
      {"size and feather alike",
       [](RenderCall& h, double v) {
         h.SetFloat(PARAM_WIDTH, v);
         h.SetFloat(PARAM_HEIGHT, v);
         h.SetFloat(PARAM_FEATHER, v);
       }},
      {"mix", [](RenderCall& h, double v) { h.SetFloat(PARAM_MIX, v); }},
  };
  const struct {
    const char* name;
    std::function<void(RenderCall&, A_long)> set;
  } ints[] = {
      {"window type", [](RenderCall& h, A_long v) { h.SetPopup(PARAM_WINDOW_TYPE, v); }},
      {"falloff", [](RenderCall& h, A_long v) { h.SetPopup(PARAM_FALLOFF, v); }},
      {"colour model", [](RenderCall& h, A_long v) { h.SetPopup(PARAM_COLOR_MODEL, v); }},
      {"angle", [](RenderCall& h, A_long v) { h.SetAngleFixed(v); }},
      {"origin", [](RenderCall& h, A_long v) { h.SetOriginFixed(v, ~v); }},
      {"invert", [](RenderCall& h, A_long v) { h.SetCheckbox(PARAM_INVERT, v); }},
      {"downsample x numerator", [](RenderCall& h, A_long v) { h.InData().downsample_x.num = v; }},
      {"downsample y numerator", [](RenderCall& h, A_long v) { h.InData().downsample_y.num = v; }},
      {"downsample denominators",
       [](RenderCall& h, A_long v) {
         h.InData().downsample_x.den = static_cast<A_u_long>(v);
         h.InData().downsample_y.den = static_cast<A_u_long>(v);
       }},
      {"pixel aspect numerator",
       [](RenderCall& h, A_long v) { h.InData().pixel_aspect_ratio.num = v; }},
      {"pixel aspect denominator",
       [](RenderCall& h, A_long v) {
         h.InData().pixel_aspect_ratio.den = static_cast<A_u_long>(v);
       }},
  };
  const std::pair<const char*, A_long> shapes[] = {{"ellipse", WINDOW_ELLIPSE},
                                                   {"rectangle", WINDOW_RECTANGLE}};
  for (const auto& shape : shapes) {
    for (A_long falloff = 1; falloff <= 6; ++falloff) {
      // One window of this shape and curve with a single value made bad.
      const auto check = [&](const auto& p, auto v) {
        RenderCall host;
        VisibleGrade(host);
        host.SetPopup(PARAM_WINDOW_TYPE, shape.second);
        host.SetPopup(PARAM_FALLOFF, falloff);
        p.set(host, v);
        ShadeAll(host, true, std::string(shape.first) + " " + p.name + " " + std::to_string(v));
      };
      for (const auto& p : reals) {
        for (double v : kBadReals) check(p, v);
      }
      for (const auto& p : ints) {
        for (A_long v : kBadInts) check(p, v);
      }
    }
  }
}

// Grading values out of range have no finiteness promise (an infinite gain is infinite), only
// defined behaviour, also through the adapters' float-to-integer conversions.
TEST(BadInput, GradingValuesStayDefined) {
  std::vector<A_long> sliders;
  for (A_long i = PARAM_IN_OFFSET; i <= PARAM_OUT_BLUE_GAIN; ++i) {
    if (i != PARAM_IN_RGB_GROUP_START && i != PARAM_IN_RGB_GROUP_END &&
        i != PARAM_OUT_GROUP_START && i != PARAM_OUT_GROUP_END && i != PARAM_OUT_RGB_GROUP_START) {
      sliders.push_back(i);
    }
  }
  for (A_long model : {COLOR_MODEL_LEGACY, COLOR_MODEL_CDL}) {
    for (A_long index : sliders) {
      for (double v : kBadReals) {
        RenderCall host;
        host.SetWindow(WINDOW_ELLIPSE, 200, 100, 20);
        host.SetPopup(PARAM_COLOR_MODEL, model);
        host.SetCheckbox(PARAM_CLAMP_IN_BLACK, index & 1);
        host.SetFloat(index, v);
        ShadeAll(host, false, "slider " + std::to_string(index) + " " + std::to_string(v));
      }
    }
  }
}

// Colours that lead to NaN or infinite hues and saturations through the whole float path.
TEST(BadInput, FloatPixelsStayDefined) {
  const float f = std::numeric_limits<float>::infinity();
  const float n = std::numeric_limits<float>::quiet_NaN();
  const PF_PixelFloat pixels[] = {
      Px(n, 0.5f, 0.2f),        Px(f, f, 0),      Px(-f, 0, f),   Px(n, n, n),
      Px(3e38f, -3e38f, 3e38f), Px(0, -0.5f, -1), Px(-0.0f, 0, 0)};
  for (double sat : {0.0, 2.0, kNaN, kInf, -1.0}) {
    RenderCall host;
    host.ClampsOff();
    host.SetWindow(WINDOW_ELLIPSE, 200, 100, 20);
    host.SetFloat(PARAM_IN_SATURATION, sat);
    host.SetFloat(PARAM_OUT_SATURATION, sat);
    host.SetFloat(PARAM_IN_GAMMA, 2);
    host.Build();
    for (const PF_PixelFloat& p : pixels) {
      for (A_long x : {0, 90, 150}) {
        const PF_PixelFloat out = host.Shade(x, 0, p);
        EXPECT_TRUE(SameFloat(p.alpha, out.alpha));
      }
    }
  }
}

}  // namespace
