#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "UiCall.h"
#include "effect/ui/WindowFrame.h"

using namespace headless;

namespace {
struct Rect {
  double left, top, right, bottom;  // pixels
};

void ExpectRect(const char* what, int row, const PF_FixedRect& got, const Rect& want) {
  const PF_Fixed w[4] = {FLOAT2FIX(want.left), FLOAT2FIX(want.top), FLOAT2FIX(want.right),
                         FLOAT2FIX(want.bottom)};
  const PF_Fixed g[4] = {got.left, got.top, got.right, got.bottom};
  const char* side[4] = {"left", "top", "right", "bottom"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(g[i], w[i]) << what << " row " << row << " " << side[i] << ": got " << g[i] / 65536.0
                          << " want " << w[i] / 65536.0;
}

TEST(FixedFrameFromParams, WindowAndFeatherFrames) {
  // Expected frames worked by hand: half sizes about the origin, the horizontal ones times
  // den/num; the feather inset F horizontally (in square pixels) and F * H / W vertically.
  struct Case {
    double ox, oy, w, h, f;
    A_long num;
    A_u_long den;
    Rect window, feather;
  } const cases[] = {
      {960, 540, 1920, 1080, 100, 1, 1, {0, 0, 1920, 1080}, {100, 56.25, 1820, 1023.75}},
      {960, 540, 1000, 1080, 100, 2, 1, {710, 0, 1210, 1080}, {760, 108, 1160, 972}},
      {100, 100, 200, 100, 30, 10, 11, {-10, 50, 210, 150}, {23, 65, 177, 135}},
      // No feather: the frames agree.
      {50, 60, 40, 20, 0, 1, 1, {30, 50, 70, 70}, {30, 50, 70, 70}},
      // Feather Width/2 collapses to the origin; beyond it the frame turns inside out.
      {50, 60, 40, 20, 20, 1, 1, {30, 50, 70, 70}, {50, 60, 50, 60}},
      {50, 60, 40, 20, 30, 1, 1, {30, 50, 70, 70}, {60, 65, 40, 55}},
      // Height 0: top and bottom on the origin, and no vertical inset.
      {50, 60, 40, 0, 5, 1, 1, {30, 60, 70, 60}, {35, 60, 65, 60}},
      // Width 0 leaves the vertical inset without a value: none is applied.
      {50, 60, 0, 20, 5, 1, 1, {50, 50, 50, 70}, {55, 50, 45, 70}},
  };
  int row = 0;
  for (const Case& c : cases) {
    UiCall h;
    h.SetOrigin(c.ox, c.oy);
    h.Width() = c.w;
    h.Height() = c.h;
    h.Feather() = c.f;
    h.in_data().pixel_aspect_ratio = {c.num, c.den};
    PF_FixedRect window, feather;
    FixedFrameFromParams(&h.in_data(), h.params(), &window, &feather);
    ExpectRect("window", row, window, c.window);
    ExpectRect("feather", row, feather, c.feather);
    ++row;
  }
}

TEST(FixedFrameFromParams, AnyValuesGiveADefinedFrame) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0, -0.0, 1e-300, 1e300, -1e300, inf, -inf, nan};
  const PF_RationalScale aspects[] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}, {-3, 2}};
  for (double w : values)
    for (double ht : values)
      for (double f : values)
        for (PF_RationalScale par : aspects) {
          UiCall h;
          h.Width() = w;
          h.Height() = ht;
          h.Feather() = f;
          h.in_data().pixel_aspect_ratio = par;
          h.param(PARAM_ORIGIN).u.td.x_value = std::numeric_limits<PF_Fixed>::max();
          h.param(PARAM_ORIGIN).u.td.y_value = std::numeric_limits<PF_Fixed>::min();
          PF_FixedRect window, feather;
          FixedFrameFromParams(&h.in_data(), h.params(), &window, &feather);
          if (ht == 0 || std::isnan(ht)) {
            EXPECT_EQ(window.top, window.bottom);
          }
        }
}
}  // namespace
