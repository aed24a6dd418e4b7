// The window mask: falloff curves, ellipse and rectangle geometry, inversion, feather 0, and
// the scale factors, against worked numbers and an independent ray formula.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "RenderCall.h"

namespace {

// m of one pixel, read back through w (inversion off).
float Mask(const RenderCall& host, A_long x, A_long y) { return 1.0f - host.Weight(x, y); }

TEST(AlphaFunct, CurvesAtWorkedPoints) {
  // Expected values written as exp/log, or exact where the curve gives an exact number.
  const auto gamma = [](double t) { return std::exp(0.454 * std::log(t)); };
  const auto gauss = [](double t) {
    return 1 - std::exp(-std::exp(2.5 * std::log(t)) * std::log(360.0));
  };
  const auto expo = [](double t) { return (1 - std::exp(-t * std::log(2.5))) / 0.6; };
  const struct {
    A_long falloff;
    double t, want;
  } rows[] = {
      {FALLOFF_LINEAR, 0.3, 0.3},
      {FALLOFF_QUADRATIC, 0.5, 0.25},
      {FALLOFF_CUBIC, 0.5, 0.125},
      {FALLOFF_GAMMA_2_2, 0.5, gamma(0.5)},
      {FALLOFF_GAUSSIAN, 0.5, gauss(0.5)},
      {FALLOFF_EXPONENTIAL, 0.5, expo(0.5)},
      {FALLOFF_GAMMA_2_2, 0.1, gamma(0.1)},
      {FALLOFF_GAUSSIAN, 0.9, gauss(0.9)},
      // Every curve starts at 0; all but the Gaussian end at 1.
      {FALLOFF_LINEAR, 0, 0},
      {FALLOFF_QUADRATIC, 0, 0},
      {FALLOFF_CUBIC, 0, 0},
      {FALLOFF_GAMMA_2_2, 0, 0},
      {FALLOFF_GAUSSIAN, 0, 0},
      {FALLOFF_EXPONENTIAL, 0, 0},
      {FALLOFF_LINEAR, 1, 1},
      {FALLOFF_QUADRATIC, 1, 1},
      {FALLOFF_CUBIC, 1, 1},
      {FALLOFF_GAMMA_2_2, 1, 1},
      {FALLOFF_GAUSSIAN, 1, 1 - 1 / 360.0},
      {FALLOFF_EXPONENTIAL, 1, 1},
      // Values outside the popup's choices are Linear.
      {0, 0.7, 0.7},
      {7, 0.7, 0.7},
      {-1, 0.7, 0.7},
      {INT32_MAX, 0.7, 0.7},
      // A t a rounding below 0 has no fractional power: Gamma 2.2 and Gaussian take it as 0;
      // the polynomial curves compute as written.
      {FALLOFF_GAMMA_2_2, -3e-6, 0},
      {FALLOFF_GAUSSIAN, -3e-6, 0},
      {FALLOFF_LINEAR, -3e-6, -3e-6},
      {FALLOFF_QUADRATIC, -3e-6, 9e-12},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    VignetteInfo info{};
    info.falloff = rows[r].falloff;
    const double got = alphaFunct(&info, rows[r].t);
    EXPECT_NEAR(rows[r].want, got, 1e-12) << Miss(r, "m", rows[r].want, got);
  }
}

// Ellipse 200 x 100, feather 20 (inner ellipse 160 x 80) at the origin, unrotated.
TEST(EllipseMask, AxisPointsAndEdges) {
  RenderCall host;
  host.SetWindow(WINDOW_ELLIPSE, 200, 100, 20);
  host.Build();
  const struct {
    A_long x, y;
    float m;
  } rows[] = {
      {0, 0, 0},                                                  // centre: no division takes place
      {100, 0, 1},   {-100, 0, 1},   {0, 50, 1},    {0, -50, 1},  // on the outer ellipse: outside
      {80, 0, 0},    {0, 40, 0},     {-80, 0, 0},                 // on the inner ellipse: inside
      {90, 0, 0.5f}, {-90, 0, 0.5f}, {0, 45, 0.5f}, {0, -45, 0.5f}, {95, 0, 0.75f},
      {84, 0, 0.2f}, {0, 48, 0.8f},  {120, 0, 1},   {70, 40, 1},    {1000, -1000, 1},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    const float m = Mask(host, rows[r].x, rows[r].y);
    EXPECT_FLOAT_EQ(rows[r].m, m) << Miss(r, "m", rows[r].m, m);
  }
}

// Off the axes the band value is where the pixel lies between the inner and outer ellipse
// along its ray from the centre. Written with q = (u/a)^2 + (v/b)^2: the ray meets an
// ellipse at r / sqrt(q), so t = (1 - 1/sqrt(q_in)) / (1/sqrt(q_out) - 1/sqrt(q_in)).
TEST(EllipseMask, BandFollowsTheRayBetweenBothEllipses) {
  const struct {
    double width, height, feather, degrees;
  } windows[] = {{200, 100, 20, 0}, {300, 300, 75, 0}, {120, 400, 50, 0}, {200, 100, 20, 37}};
  int checked = 0;
  for (int k = 0; k < static_cast<int>(std::size(windows)); ++k) {
    const auto& wdw = windows[k];
    RenderCall host;
    host.SetWindow(WINDOW_ELLIPSE, wdw.width, wdw.height, wdw.feather);
    host.SetAngle(wdw.degrees);
    host.Build();
    const double a = wdw.width / 2, b = wdw.height / 2;
    const double ai = a - wdw.feather, bi = b - wdw.feather * b / a;
    const double theta = wdw.degrees * 3.14159265358979323846 / 180;
    for (A_long y = -210; y <= 210; y += 3) {
      for (A_long x = -160; x <= 160; x += 3) {
        const double u = x * std::cos(theta) + y * std::sin(theta);
        const double v = -x * std::sin(theta) + y * std::cos(theta);
        const double qOut = (u / a) * (u / a) + (v / b) * (v / b);
        const double qIn = (u / ai) * (u / ai) + (v / bi) * (v / bi);
        if (qOut > 0.999 || qIn < 1.001) continue;  // well inside the band only
        const double t = (1 - 1 / std::sqrt(qIn)) / (1 / std::sqrt(qOut) - 1 / std::sqrt(qIn));
        const float m = Mask(host, x, y);
        EXPECT_NEAR(t, m, 2e-5) << "window " << k << ", pixel (" << x << ", " << y << ")";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 500);
}

TEST(EllipseMask, CurveIsAppliedToTheBandPosition) {
  RenderCall host;
  host.SetWindow(WINDOW_ELLIPSE, 200, 100, 20);
  for (A_long falloff = 1; falloff <= 6; ++falloff) {
    host.SetPopup(PARAM_FALLOFF, falloff);
    const VignetteInfo& info = host.Build();
    // (90, 0) lies halfway across the band; (95, 0) three quarters.
    for (const auto& p : {std::pair<A_long, double>{90, 0.5}, {95, 0.75}}) {
      const float want = static_cast<float>(alphaFunct(&info, p.second));
      EXPECT_FLOAT_EQ(want, Mask(host, p.first, 0)) << "falloff " << falloff;
    }
  }
}

// Rectangle 200 x 100, feather 20: bands 20 wide left and right, 10 high top and bottom.
TEST(RectangleMask, BandsAndRoundedCorners) {
  RenderCall host;
  host.SetWindow(WINDOW_RECTANGLE, 200, 100, 20);
  host.Build();
  const float corner03 = std::sqrt(0.3f * 0.3f + 0.3f * 0.3f);
  const struct {
    A_long x, y;
    float m;
  } rows[] = {
      {0, 0, 0},
      {79, 39, 0},
      {80, 0, 0},
      {0, 40, 0},
      {90, 0, 0.5f},
      {-90, 0, 0.5f},
      {0, 45, 0.5f},
      {0, -45, 0.5f},
      {99, 0, 0.95f},
      {0, 49, 0.9f},
      {100, 0, 1},
      {0, 50, 1},
      {-100, 0, 1},
      {0, -50, 1},
      {86, 43, corner03},
      {-86, -43, corner03},
      {96, 48, 1},  // both band positions 0.8: sqrt(0.64 + 0.64) > 1, the corner is cut off
      {90, 45, static_cast<float>(std::sqrt(0.5))},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    const float m = Mask(host, rows[r].x, rows[r].y);
    EXPECT_NEAR(rows[r].m, m, 2e-7) << Miss(r, "m", rows[r].m, m);
  }
}

// The rectangle is measured in whole units: |u| in [k, k + 1) counts as k.
TEST(RectangleMask, EdgesFallOnWholeUnits) {
  const struct {
    double origin, feather;
    A_long x;
    float m;
  } rows[] = {
      // Half width 11, hard edge.
      {0.1, 0, 11, 0},    // u = 10.9
      {-0.1, 0, -11, 0},  // u = -10.9
      {0, 0, 11, 1},      // u = 11.0
      {0.2, 0, -11, 1},   // u = -11.2
      {-0.1, 0, 11, 1},   // u = 11.1
      {0.5, 0, -10, 0},   // u = -10.5
      // Half width 11, feather 2: the band starts at 9 and climbs by 1/2 per unit.
      {0.1, 2, 10, 0},      // u = 9.9 counts as 9
      {-0.5, 2, 10, 0.5f},  // u = 10.5 counts as 10
      {0.5, 2, -10, 0.5f},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    RenderCall host;
    host.SetWindow(WINDOW_RECTANGLE, 22, 22, rows[r].feather);
    host.SetOrigin(rows[r].origin, rows[r].origin);
    host.Build();
    const float mu = Mask(host, rows[r].x, 0);  // v = -origin: inside
    const float mv = Mask(host, 0, rows[r].x);  // the same along v
    EXPECT_EQ(rows[r].m, mu) << Miss(r, "m along u", rows[r].m, mu);
    EXPECT_EQ(rows[r].m, mv) << Miss(r, "m along v", rows[r].m, mv);
  }
}

// Walk outward along rays: inside the band the Gaussian curve stays below 1 - 1/360 and only
// the outer edge gives 1.
TEST(WindowMask, GaussianStepsToOneOnlyAtTheOuterEdge) {
  for (A_long type : {WINDOW_ELLIPSE, WINDOW_RECTANGLE}) {
    RenderCall host;
    host.SetWindow(type, 400, 200, 100);
    host.SetPopup(PARAM_FALLOFF, FALLOFF_GAUSSIAN);
    host.SetOrigin(0.25, 0.25);
    host.Build();
    // Rectangle corners are rounded off by the radial sum and may reach 1 inside: the side
    // bands only there.
    const std::vector<std::pair<int, int>> dirs =
        type == WINDOW_ELLIPSE
            ? std::vector<std::pair<int, int>>{{1, 0}, {0, 1}, {2, 1}, {-3, 1}, {1, -1}}
            : std::vector<std::pair<int, int>>{{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (const auto& dir : dirs) {
      bool reached_edge = false;
      for (int step = 0; step < 400; ++step) {
        const A_long x = dir.first * step, y = dir.second * step;
        const double u = x - 0.25, v = y - 0.25;
        const bool inside = type == WINDOW_ELLIPSE
                                ? (u / 200) * (u / 200) + (v / 100) * (v / 100) < 1
                                : std::trunc(std::fabs(u)) < 200 && std::trunc(std::fabs(v)) < 100;
        const float m = Mask(host, x, y);
        if (inside) {
          EXPECT_LE(m, 1 - 1 / 360.0 + 1e-6) << "type " << type << " at (" << x << ", " << y << ")";
        } else {
          EXPECT_EQ(m, 1.0f) << "type " << type << " at (" << x << ", " << y << ")";
          reached_edge = true;
        }
      }
      EXPECT_TRUE(reached_edge);
    }
  }
}

TEST(WindowMask, FeatherZeroGivesAHardEdge) {
  for (A_long type : {WINDOW_ELLIPSE, WINDOW_RECTANGLE}) {
    for (A_long falloff : {1, 4, 5, 6}) {
      RenderCall host;
      host.SetWindow(type, 200, 100, 0);
      host.SetPopup(PARAM_FALLOFF, falloff);
      host.SetOrigin(0.5, 0.5);
      host.Build();
      for (A_long y = -60; y <= 60; y += 2) {
        for (A_long x = -110; x <= 110; x += 3) {
          const double u = x - 0.5, v = y - 0.5;
          const bool inside = type == WINDOW_ELLIPSE
                                  ? (u / 100) * (u / 100) + (v / 50) * (v / 50) < 1
                                  : std::fabs(u) < 100 && std::fabs(v) < 50;
          EXPECT_EQ(inside ? 0.0f : 1.0f, Mask(host, x, y))
              << "type " << type << ", falloff " << falloff << " at (" << x << ", " << y << ")";
        }
      }
    }
  }
}

TEST(WindowMask, InversionGivesOneMinusWEverywhere) {
  for (A_long type : {WINDOW_ELLIPSE, WINDOW_RECTANGLE}) {
    for (A_long falloff = 0; falloff <= 7; ++falloff) {
      RenderCall plain, inverted;
      for (RenderCall* h : {&plain, &inverted}) {
        h->SetWindow(type, 300, 160, 60);
        h->SetPopup(PARAM_FALLOFF, falloff);
        h->SetAngle(20);
      }
      inverted.SetCheckbox(PARAM_INVERT, 1);
      plain.Build();
      inverted.Build();
      for (A_long y = -100; y <= 100; y += 7) {
        for (A_long x = -170; x <= 170; x += 5) {
          const float want = 1.0f - inverted.Weight(x, y);
          EXPECT_EQ(want, plain.Weight(x, y))
              << "type " << type << ", falloff " << falloff << " at (" << x << ", " << y << ")";
        }
      }
    }
  }
}

// Half resolution: the window covers the same part of the picture. Pixel aspect 2: a circle
// spans half as many buffer columns as rows.
TEST(WindowMask, ScaleFactorsKeepTheWindowOnThePicture) {
  RenderCall full, half;
  full.SetWindow(WINDOW_ELLIPSE, 400, 240, 50);
  half.SetWindow(WINDOW_ELLIPSE, 400, 240, 50);
  full.SetOrigin(640, 360);
  half.SetOrigin(320, 180);
  half.InData().downsample_x = {1, 2};
  half.InData().downsample_y = {1, 2};
  full.Build();
  half.Build();
  for (A_long y = 0; y < 360; y += 5) {
    for (A_long x = 0; x < 640; x += 5) {
      EXPECT_EQ(full.Weight(2 * x, 2 * y), half.Weight(x, y)) << "(" << x << ", " << y << ")";
    }
  }

  RenderCall wide;
  wide.SetWindow(WINDOW_ELLIPSE, 200, 200, 0);
  wide.SetOrigin(500, 500);
  wide.InData().pixel_aspect_ratio = {2, 1};
  wide.Build();
  int columns = 0, rows = 0;
  for (A_long d = -300; d <= 300; ++d) {
    columns += wide.Weight(500 + d, 500) == 1.0f;
    rows += wide.Weight(500, 500 + d) == 1.0f;
  }
  EXPECT_EQ(columns, 99);  // |2 dx| < 100
  EXPECT_EQ(rows, 199);    // |dy| < 100
}

}  // namespace
