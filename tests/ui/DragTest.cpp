#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "UiCall.h"
#include "effect/Params.h"
#include "effect/ui/Drag.h"
#include "effect/ui/Handles.h"

using namespace headless;

namespace {

// One drag event for handle `id` with the pointer at frame (x, y), in a layer window.
void DragTo(UiCall& h, A_intptr_t id, A_long x, A_long y, bool last = false) {
  h.Drag(x, y, last);
  h.extra.u.do_click.continue_refcon[0] = id;
  EXPECT_TRUE(DoDragHandles(&h.in_data(), h.params(), LayerFrame2Layer, &h.extra));
}

A_long Flags(UiCall& h, int index) { return h.param(index).uu.change_flags; }

TEST(DragCorners, WidthAndHeightFromThePointer) {
  // Twice the pointer's offset from the origin (960, 540), horizontal part times num/den,
  // held in the parameters' range 0..15000: past the centre a size stops at 0.
  const struct {
    int id;
    A_long dx, dy;
    A_long num;
    A_u_long den;
    double width, height;
  } cases[] = {
      {4, 100, 50, 1, 1, 200, 100},   {1, -100, -50, 1, 1, 200, 100}, {2, 100, -50, 1, 1, 200, 100},
      {3, -100, 50, 1, 1, 200, 100},  {4, 50, 0, 2, 1, 200, 0},       {1, 30, 20, 1, 1, 0, 0},
      {2, -5, 7, 1, 1, 0, 0},         {3, 0, 0, 1, 1, 0, 0},          {2, -5, -7, 1, 1, 0, 14},
      {4, 8000, 10, 1, 1, 15000, 20}, {3, -4000, 0, 2, 1, 15000, 0},
  };
  for (const auto& c : cases) {
    UiCall h;
    h.in_data().pixel_aspect_ratio = {c.num, c.den};
    DragTo(h, c.id, 960 + c.dx, 540 + c.dy);
    EXPECT_EQ(h.Width(), c.width) << "handle " << c.id << " to " << c.dx << "," << c.dy;
    EXPECT_EQ(h.Height(), c.height) << "handle " << c.id << " to " << c.dx << "," << c.dy;
    EXPECT_EQ(Flags(h, PARAM_WIDTH), PF_ChangeFlag_CHANGED_VALUE);
    EXPECT_EQ(Flags(h, PARAM_HEIGHT), PF_ChangeFlag_CHANGED_VALUE);
    EXPECT_EQ(Flags(h, PARAM_FEATHER), 0);
  }
}

TEST(DragCorners, RotatedWindowMeasuresAlongItsAxes) {
  // At 30 degrees a pointer at (a, b) along the window's axes sits at R(30) (a, b) on screen.
  for (int id = HANDLE_TOP_LEFT; id <= HANDLE_BOTTOM_RIGHT; ++id) {
    UiCall h;
    h.SetAngle(30);
    const double sx = (id == 1 || id == 3) ? -1 : 1, sy = id <= 2 ? -1 : 1;
    const double a = sx * 150, b = sy * 80, t = M_PI / 6;
    DragTo(h, id, std::lround(960 + a * std::cos(t) - b * std::sin(t)),
           std::lround(540 + a * std::sin(t) + b * std::cos(t)));
    EXPECT_NEAR(h.Width(), 300, 2.5) << "handle " << id;
    EXPECT_NEAR(h.Height(), 160, 2.5) << "handle " << id;
  }
}

TEST(DragCorners, NonSquarePixelsKeepTheHandleUnderThePointer) {
  // A 900 x 500 window turned 30 degrees on 2:1 pixels: each corner dragged to where it is
  // laid out keeps the size, and 5 pixels further out grows it by a few pixels only.
  for (int id = HANDLE_TOP_LEFT; id <= HANDLE_BOTTOM_RIGHT; ++id) {
    UiCall h;
    h.in_data().pixel_aspect_ratio = {2, 1};
    h.Width() = 900;
    h.Height() = 500;
    h.SetAngle(30);
    const PF_Point at =
        HandleTargetsFor(LayOutHandles(&h.in_data(), h.params(), &h.extra), h.Mix())[id];
    SCOPED_TRACE(testing::Message() << "handle " << id);
    // The pointer lands on whole pixels: 2 square pixels across, 1 down, both doubled.
    DragTo(h, id, at.h, at.v);
    EXPECT_NEAR(h.Width(), 900, 6);
    EXPECT_NEAR(h.Height(), 500, 6);
    h.Width() = 900;
    h.Height() = 500;
    DragTo(h, id, at.h + (id == 1 || id == 3 ? -5 : 5), at.v);
    EXPECT_NEAR(h.Width(), 900, 26);
    EXPECT_NEAR(h.Height(), 500, 26);
  }
}

TEST(DragRotation, AngleFromThePointer) {
  const struct {
    A_long dx, dy;
    PF_Fixed angle;
  } cases[] = {
      {0, -10, 0},
      {10, 0, 90 << 16},
      {0, 10, 180 << 16},
      {-10, 0, 270 << 16},
      {0, 0, 270 << 16},
      {1, -1, 2949120},
      {-1, -1, 20643840},
      {1, 1, 8847360},
      {-1, 1, 14745600},
      // atan in double of the float quotient 400/288; atan in float stores 20037888.
      {-400, -288, 20037886},
  };
  for (const auto& c : cases) {
    UiCall h;
    DragTo(h, HANDLE_ROTATION, 960 + c.dx, 540 + c.dy);
    EXPECT_EQ(h.param(PARAM_ANGLE).u.ad.value, c.angle) << "offset " << c.dx << "," << c.dy;
    EXPECT_EQ(Flags(h, PARAM_ANGLE), PF_ChangeFlag_CHANGED_VALUE);
  }
}

TEST(DragRotation, AngleAtAWorkedOffset) {
  // Pointer 30 right and 40 up: atan(30/40) = 36.8698976 degrees clockwise from straight up.
  UiCall h;
  DragTo(h, HANDLE_ROTATION, 990, 500);
  EXPECT_NEAR(h.param(PARAM_ANGLE).u.ad.value / 65536.0, 36.8698976, 1e-4);
  DragTo(h, HANDLE_ROTATION, 930, 580);  // 30 left, 40 down: 180 + 36.87
  EXPECT_NEAR(h.param(PARAM_ANGLE).u.ad.value / 65536.0, 216.8698976, 1e-4);
}

TEST(DragMix, HundredFramePixelsSpanTheRange) {
  const struct {
    double zoom;
    A_long rows;  // pointer rows below the origin's frame position
    double mix;
  } cases[] = {{1, -50, 1.0},
               {1, 0, 0.5},
               {1, 50, 0.0},
               {2, -50, 1.0},
               {2, 25, 0.25},
               {1, 7, 0.43},
               // Past the ends of the track Mix stays in its range 0..1.
               {1, -100, 1.0},
               {1, 51, 0.0},
               {2, 300, 0.0}};
  for (const auto& c : cases) {
    UiCall h;
    h.SetZoom(c.zoom);
    const A_long oy = static_cast<A_long>(h.FrameY(540));
    DragTo(h, HANDLE_MIX, 123, oy + c.rows);
    EXPECT_DOUBLE_EQ(h.Mix(), c.mix) << "zoom " << c.zoom << " rows " << c.rows;
    EXPECT_EQ(Flags(h, PARAM_MIX), PF_ChangeFlag_CHANGED_VALUE);
  }
}

TEST(DragFeather, AtAngleZero) {
  // Window 400 x 200 at (960, 540): edges at x 760 / 1160, y 440 / 640. The top and bottom
  // handles scale their offset by W / H = 2. Past its edge every handle gives Feather 0.
  const struct {
    int id;
    A_long x, y;
    double feather;
  } cases[] = {
      {6, 760, 540, 0},  {6, 700, 500, 0}, {6, 790, 900, 30},  {6, 960, 540, 200},
      {7, 1160, 540, 0}, {7, 1190, 0, 0},  {7, 1130, 540, 30}, {8, 960, 440, 0},
      {8, 960, 455, 30}, {8, 0, 430, 0},   {9, 960, 640, 0},   {9, 960, 625, 30},
      {9, 960, 650, 0},
  };
  for (const auto& c : cases) {
    UiCall h;
    h.Width() = 400;
    h.Height() = 200;
    DragTo(h, c.id, c.x, c.y);
    EXPECT_EQ(h.Feather(), c.feather) << "handle " << c.id << " at " << c.x << "," << c.y;
    EXPECT_EQ(Flags(h, PARAM_FEATHER), PF_ChangeFlag_CHANGED_VALUE);
  }
}

TEST(DragFeather, PixelAspectScalesTheHorizontalHandles) {
  // Layer pixels 2:1: 50 layer pixels right of the origin are 100 square pixels.
  UiCall h;
  h.Width() = 400;
  h.in_data().pixel_aspect_ratio = {2, 1};
  DragTo(h, HANDLE_FEATHER_RIGHT, 1010, 540);
  EXPECT_EQ(h.Feather(), 100);
}

TEST(DragFeather, RotatedHandlesFollowThePointerAlongTheWindowAxes) {
  // For every angle: clicking a feather handle where it sits and dragging it there keeps the
  // feather; dragging it 10 pixels further out along its own axis takes 10 off (20 for the
  // top and bottom handles, whose offsets count W / H = 2 times).
  for (double angle : {0.0, 30.0, 90.0, 135.0, 200.0, 330.0}) {
    for (int id = HANDLE_FEATHER_LEFT; id <= HANDLE_FEATHER_BOTTOM; ++id) {
      UiCall h;
      h.Width() = 400;
      h.Height() = 200;
      h.Feather() = 40;
      h.SetAngle(angle);
      const HandleTargets t =
          HandleTargetsFor(LayOutHandles(&h.in_data(), h.params(), &h.extra), h.Mix());
      const double th = angle * M_PI / 180;
      // Outward unit vector of the handle's edge, turned by the angle.
      const double out[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
      const double ux = out[id - 6][0] * std::cos(th) - out[id - 6][1] * std::sin(th);
      const double uy = out[id - 6][0] * std::sin(th) + out[id - 6][1] * std::cos(th);
      const double per_pixel = id <= 7 ? 1 : 2;
      SCOPED_TRACE(testing::Message() << "angle " << angle << " handle " << id);

      DragTo(h, id, t[id].h, t[id].v);
      // Handle places and the pointer are whole pixels: up to two pixels off along the axis.
      EXPECT_NEAR(h.Feather(), 40, 2.5 * per_pixel);
      h.Feather() = 40;
      DragTo(h, id, std::lround(t[id].h + 10 * ux), std::lround(t[id].v + 10 * uy));
      EXPECT_NEAR(h.Feather(), 40 - 10 * per_pixel, 2.5 * per_pixel);
    }
  }
}

TEST(DragFeather, HeightZeroLeavesTopAndBottomAlone) {
  for (int id : {HANDLE_FEATHER_TOP, HANDLE_FEATHER_BOTTOM}) {
    UiCall h;
    h.Height() = 0;
    h.Feather() = 12;
    DragTo(h, id, 960, 500);
    EXPECT_EQ(h.Feather(), 12) << "handle " << id;
    EXPECT_EQ(Flags(h, PARAM_FEATHER), 0) << "handle " << id;
  }
}

TEST(DragBookkeeping, DragGoesOnUntilTheLastEvent) {
  UiCall h;
  DragTo(h, HANDLE_BOTTOM_RIGHT, 1060, 590);
  EXPECT_EQ(h.extra.u.do_click.send_drag, TRUE);
  EXPECT_EQ(h.extra.u.do_click.continue_refcon[0], HANDLE_BOTTOM_RIGHT);
  DragTo(h, HANDLE_BOTTOM_RIGHT, 1160, 640, /*last=*/true);
  EXPECT_EQ(h.Width(), 400) << "the last event still writes";
  EXPECT_EQ(h.Height(), 200);
  EXPECT_EQ(h.extra.u.do_click.send_drag, FALSE);
  EXPECT_EQ(h.extra.u.do_click.continue_refcon[0], 0);
}

TEST(DragBookkeeping, UnknownIdChangesNothing) {
  for (A_intptr_t id :
       {A_intptr_t{0}, A_intptr_t{11}, A_intptr_t{-1}, std::numeric_limits<A_intptr_t>::max()}) {
    UiCall h;
    const std::vector<PF_ParamDef> before = h.Snapshot();
    DragTo(h, id, 10, 10);
    EXPECT_TRUE(h.SameParams(before)) << "id " << id;
    EXPECT_EQ(h.extra.u.do_click.send_drag, TRUE);
  }
}

// Any parameter values and pointers: every value written is a finite number inside its
// parameter's valid range.
TEST(DragBadInput, NothingNonFiniteIsWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0, 1e-310, 1e300, -1e300, inf, nan};
  const PF_Fixed fixed[] = {0, std::numeric_limits<PF_Fixed>::max(),
                            std::numeric_limits<PF_Fixed>::min()};
  const PF_RationalScale aspects[] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
  const A_long big = std::numeric_limits<A_long>::max(), small = std::numeric_limits<A_long>::min();
  const PF_Point pointers[] = {{0, 0}, {big, small}, {small, big}};
  for (double v : values)
    for (double ht : values)
      for (PF_Fixed f : fixed)
        for (PF_RationalScale par : aspects)
          for (PF_Point p : pointers)
            for (int id = 1; id <= HANDLE_COUNT; ++id) {
              UiCall h;
              h.Width() = v;
              h.Height() = ht;
              h.Feather() = v;
              h.Mix() = v;
              h.param(PARAM_ORIGIN).u.td.x_value = f;
              h.param(PARAM_ORIGIN).u.td.y_value = ~f;  // the other extreme
              h.param(PARAM_ANGLE).u.ad.value = f;
              h.in_data().pixel_aspect_ratio = par;
              h.ClearChangeFlags();
              DragTo(h, id, p.h, p.v);
              for (int i : {PARAM_WIDTH, PARAM_HEIGHT, PARAM_FEATHER, PARAM_MIX}) {
                if (Flags(h, i)) {
                  const double got = h.param(i).u.fs_d.value;
                  const SliderRange r = ValidRange(i);
                  EXPECT_TRUE(std::isfinite(got) && got >= r.min && got <= r.max)
                      << "param " << i << " handle " << id << " value " << v << " wrote " << got;
                }
              }
            }
}
}  // namespace
