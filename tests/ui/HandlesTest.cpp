/*
 * Checks where the control's handles are placed and which one a click picks. LayOutHandles turns
 * the parameters into frames in window coordinates, HandleTargetsFor reduces them to one pixel
 * point per handle id, and DoClickHandles searches for a handle near the pointer and fills in the
 * click record. Expected places are worked out by hand in layer pixels, or taken back through the
 * shading record's own mapping, so that the drawn outline and the rendered window agree. Arrays
 * indexed by handle id leave entry 0 unused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "UiCall.h"
#include "effect/VignetteInfo.h"
#include "effect/ui/Handles.h"
#include "effect/ui/WindowFrame.h"

using namespace headless;

namespace {

// Mix is passed separately because the marker's height depends on it and the layout does not carry
// it.
HandleTargets Targets(UiCall& h) {
  return HandleTargetsFor(LayOutHandles(&h.in_data(), h.params(), &h.extra), h.Mix());
}

void ExpectPlace(int id, const PF_Point& got, double h, double v) {
  // Places are floored, not truncated, which differs left of or above zero: -0.5 belongs to pixel
  // -1.
  EXPECT_EQ(got.h, std::floor(h)) << "handle " << id << " h: got " << got.h << " want " << h;
  EXPECT_EQ(got.v, std::floor(v)) << "handle " << id << " v: got " << got.v << " want " << v;
}

// A 400 x 200 window at (960, 540) with feather 20: feather frame inset 20 across and
// 20 * 200 / 400 = 10 down. Places worked in layer pixels, then through the window's mapping;
// the rotation arm is 1080 / 5 = 216 layer pixels, the mix handle 40 / 50 frame pixels away.
TEST(HandleTargets, PlacesAtAngleZeroInBothWindowsAndZooms) {
  struct View {
    PF_WindowType window;
    double zoom;
  } const views[] = {
      {PF_Window_LAYER, 1}, {PF_Window_LAYER, 2}, {PF_Window_COMP, 1}, {PF_Window_COMP, 2}};
  // Indexed by id: four corners, the rotation handle, then the feather handles left, right, top
  // and bottom. The inset shows as 760 + 20 = 780 and 440 + 10 = 450. The mix entry is a filler,
  // as that handle is checked on its own.
  const double layer[HANDLE_COUNT + 1][2] = {{0, 0},      {760, 440}, {1160, 440}, {760, 640},
                                             {1160, 640}, {960, 324}, {780, 540},  {1140, 540},
                                             {960, 450},  {960, 630}, {0, 0}};
  for (const View& view : views) {
    UiCall h;
    h.SetWindow(view.window);
    h.SetZoom(view.zoom);
    h.SetPan(-333, 77);
    h.SetLayerAt(25, -15);
    h.Width() = 400;
    h.Height() = 200;
    h.Feather() = 20;
    const HandleTargets t = Targets(h);
    SCOPED_TRACE(testing::Message() << "window " << view.window << " zoom " << view.zoom);
    for (int id = HANDLE_TOP_LEFT; id < HANDLE_MIX; ++id)
      ExpectPlace(id, t[id], h.FrameX(layer[id][0]), h.FrameY(layer[id][1]));
    // The offset is applied after the mapping, so it stays 40 and 50 frame pixels at zoom 2 as
    // well.
    ExpectPlace(HANDLE_MIX, t[HANDLE_MIX], h.FrameX(960) - 40, h.FrameY(540) - 50);
  }
}

TEST(HandleTargets, MixMarkerRows) {
  const struct {
    double mix, rows_below;
  } cases[] = {{1, -50}, {0.5, 0}, {0, 50}, {0.25, 25}, {1.5, -100}};
  for (const auto& c : cases) {
    UiCall h;
    h.Mix() = c.mix;
    const HandleTargets t = Targets(h);
    ExpectPlace(HANDLE_MIX, t[HANDLE_MIX], 920, 540 + c.rows_below);
  }
}

TEST(HandleTargets, RotationHandleFollowsTheAngle) {
  // Length 216 layer pixels; its horizontal part divided by the pixel aspect ratio.
  const struct {
    double angle;
    A_long num;
    A_u_long den;
    double h, v;
  } cases[] = {
      {90, 1, 1, 960 + 216, 540},  {90, 2, 1, 960 + 108, 540},
      {180, 1, 1, 960, 540 + 216}, {180, 2, 1, 960, 540 + 216},
      {270, 1, 1, 960 - 216, 540}, {45, 1, 1, 960 + 216 * M_SQRT1_2, 540 - 216 * M_SQRT1_2}};
  for (const auto& c : cases) {
    UiCall h;
    h.SetAngle(c.angle);
    h.in_data().pixel_aspect_ratio = {c.num, c.den};
    const PF_Point got = Targets(h)[HANDLE_ROTATION];
    // The float angle is not exactly the degrees asked for: allow the pixel either side.
    EXPECT_NEAR(got.h, c.h, 1) << "angle " << c.angle << " par " << c.num << "/" << c.den;
    EXPECT_NEAR(got.v, c.v, 1) << "angle " << c.angle << " par " << c.num << "/" << c.den;
  }
}

TEST(HandleTargets, RotatedFramesTurnAboutTheOrigin) {
  // At 90 degrees the corners of a 400 x 200 window swap to a 200 x 400 one: top-left comes
  // to the top right (x, y) -> (-y, x) on a y-down screen.
  UiCall h;
  h.Width() = 400;
  h.Height() = 200;
  h.Feather() = 20;
  h.SetAngle(90);
  const HandleTargets t = Targets(h);
  // The top-left corner's offset (-200, -100) turns into (100, -200), giving (1060, 340). The left
  // feather handle's (-180, 0) turns into (0, -180), giving (960, 360). Entry 5, the rotation
  // handle, is a filler and skipped below.
  const double want[][2] = {{0, 0}, {1060, 340}, {1060, 740}, {860, 340},  {860, 740},
                            {0, 0}, {960, 360},  {960, 720},  {1050, 540}, {870, 540}};
  for (int id : {1, 2, 3, 4, 6, 7, 8, 9}) {
    EXPECT_NEAR(t[id].h, want[id][0], 1) << "handle " << id;
    EXPECT_NEAR(t[id].v, want[id][1], 1) << "handle " << id;
  }
}

// Non-square pixels: the frames turn in square pixels, as the window is shaded. Each corner
// of the laid-out window, taken back through the shading record's pixel-to-window mapping,
// is a corner of the Width x Height window, and each feather handle is on the feather
// frame's edge (inset F across and F * H / W down). At angle 0 nothing turns: the corners
// are the unrotated frame's, bit for bit.
TEST(HandleTargets, NonSquarePixelsTurnInSquarePixelsAsShaded) {
  const double w = 900, ht = 500, f = 60;
  const struct {
    A_long num;
    A_u_long den;
    double angle;
  } cases[] = {{2, 1, 30}, {1, 2, 30}, {10, 11, 75}, {2, 1, -120}, {1, 1, 30}};
  for (const auto& c : cases) {
    UiCall h;
    h.in_data().pixel_aspect_ratio = {c.num, c.den};
    // Full resolution keeps the shading record in the same layer pixels as the layout; a
    // downsampled record would be on another scale.
    h.in_data().downsample_x = h.in_data().downsample_y = {1, 1};
    h.Width() = w;
    h.Height() = ht;
    h.Feather() = f;
    h.SetAngle(c.angle);
    const HandleLayout layout = LayOutHandles(&h.in_data(), h.params(), &h.extra);
    VignetteInfo info;
    BuildVignetteInfo(&h.in_data(), h.params(), &info);
    const auto& m = info.toWindow;
    // Converts a 16.16 point to pixels, applies the two affine rows of toWindow and compares the
    // result with window coordinates measured from the centre. The 0.05 tolerance absorbs
    // fixed-point rounding.
    auto expect_at = [&](const PF_FixedPoint& p, double u, double v, const char* what) {
      const double x = p.x / 65536.0, y = p.y / 65536.0;
      EXPECT_NEAR(m[0][0] * x + m[0][1] * y + m[0][2], u, 0.05) << what;
      EXPECT_NEAR(m[1][0] * x + m[1][1] * y + m[1][2], v, 0.05) << what;
    };
    SCOPED_TRACE(testing::Message() << "par " << c.num << "/" << c.den << " angle " << c.angle);
    expect_at(layout.window.top_left, -w / 2, -ht / 2, "window top left");
    expect_at(layout.window.top_right, w / 2, -ht / 2, "window top right");
    expect_at(layout.window.bottom_left, -w / 2, ht / 2, "window bottom left");
    expect_at(layout.window.bottom_right, w / 2, ht / 2, "window bottom right");
    // 450 - 60 = 390 across and 250 - 60 * 500 / 900, about 216.67, down.
    const double fu = w / 2 - f, fv = ht / 2 - f * ht / w;
    expect_at(layout.feather.top_left, -fu, -fv, "feather top left");
    expect_at(layout.feather.bottom_right, fu, fv, "feather bottom right");
  }
  // Ratios 0.5, 1 and 1.5 with the angle left at 0.
  for (A_long num : {1, 2, 3}) {
    UiCall h;
    h.in_data().pixel_aspect_ratio = {num, 2};
    PF_FixedRect window, feather;
    FixedFrameFromParams(&h.in_data(), h.params(), &window, &feather);
    PF_FixedRectPoints want_w, want_f;
    Source2FrameRect(&h.in_data(), &h.extra, &window, &want_w);
    Source2FrameRect(&h.in_data(), &h.extra, &feather, &want_f);
    const HandleLayout layout = LayOutHandles(&h.in_data(), h.params(), &h.extra);
    // A bytewise comparison fails on a difference of even one 16.16 unit, so layout at angle 0
    // must not pass through rotation arithmetic that rounds.
    EXPECT_EQ(0, std::memcmp(&layout.window, &want_w, sizeof want_w)) << "num " << num;
    EXPECT_EQ(0, std::memcmp(&layout.feather, &want_f, sizeof want_f)) << "num " << num;
  }
}

struct ClickResult {
  bool hit;
  A_intptr_t id;
};

// On a miss the id is just what the click record held, so check hit before using it.
ClickResult ClickAt(UiCall& h, A_long x, A_long y) {
  h.Click(x, y);
  const bool hit = DoClickHandles(&h.in_data(), h.params(), &h.extra);
  return {hit, h.extra.u.do_click.continue_refcon[0]};
}

TEST(DoClickHandles, ReachIsFifteenPixelsAcrossPlusDown) {
  // The top-left corner of the default window sits at (0, 0); nothing else is near it.
  const struct {
    A_long dx, dy;
    bool hit;
  } cases[] = {{0, 0, true},   {10, 5, true},  {15, 0, true},  {0, -15, true}, {-7, 8, true},
               {10, 6, false}, {16, 0, false}, {-8, 8, false}, {0, 16, false}};
  // Both hosts must give the same reach, though Premiere does without the ANSI suite.
  for (bool premiere : {false, true}) {
    for (const auto& c : cases) {
      UiCall h;
      h.SetPremiere(premiere);
      const ClickResult r = ClickAt(h, c.dx, c.dy);
      EXPECT_EQ(r.hit, c.hit) << "offset " << c.dx << "," << c.dy << " premiere " << premiere;
      if (c.hit) {
        EXPECT_EQ(r.id, HANDLE_TOP_LEFT);
      }
      EXPECT_TRUE(h.SuitesBalanced());
    }
  }
}

TEST(DoClickHandles, LowestIdWinsAndTheClickRecordIsSet) {
  UiCall h;
  // In a 10 x 10 window the corners are 5 + 5 = 10 from the click and the feather handles, with
  // feather 0, only 5. All are within reach, so choosing the top-left corner shows that order
  // decides and not distance.
  h.Width() = 10;
  h.Height() = 10;
  h.Feather() = 0;
  h.Click(960, 540);
  // Stale values, to show that a hit clears the refcons it does not use.
  h.extra.u.do_click.continue_refcon[1] = 7;
  h.extra.u.do_click.continue_refcon[2] = 8;
  ASSERT_TRUE(DoClickHandles(&h.in_data(), h.params(), &h.extra));
  const PF_DoClickEventInfo& c = h.extra.u.do_click;
  EXPECT_EQ(c.continue_refcon[0], HANDLE_TOP_LEFT);
  EXPECT_EQ(c.continue_refcon[1], 0);
  EXPECT_EQ(c.continue_refcon[2], 0);
  EXPECT_EQ(c.continue_refcon[3], 0);
  EXPECT_EQ(c.send_drag, TRUE);
  EXPECT_EQ(h.extra.evt_out_flags, 0) << "the caller marks the event";
}

TEST(DoClickHandles, EachHandleIsFoundAtItsPlace) {
  UiCall h;
  h.Width() = 600;
  h.Height() = 400;
  h.Feather() = 50;
  h.Mix() = 0.3;
  const HandleTargets t = Targets(h);
  for (int id = HANDLE_TOP_LEFT; id <= HANDLE_COUNT; ++id) {
    // 3 + 4 = 7 is inside the reach. The closest two handles, rotation and top feather, are about
    // 49 apart, so no lower id can claim another handle's click.
    const ClickResult r = ClickAt(h, t[id].h + 3, t[id].v - 4);
    EXPECT_TRUE(r.hit) << "handle " << id;
    EXPECT_EQ(r.id, id);
  }
}

TEST(DoClickHandles, MissLeavesTheClickRecordAsTheHostPassedIt) {
  UiCall h;
  h.Click(300, 300);
  PF_DoClickEventInfo& c = h.extra.u.do_click;
  // Nonzero values, so that clearing the record on a miss would show up in the comparison.
  c.continue_refcon[0] = 4;
  c.continue_refcon[3] = -9;
  c.send_drag = FALSE;
  const PF_DoClickEventInfo before = c;
  EXPECT_FALSE(DoClickHandles(&h.in_data(), h.params(), &h.extra));
  EXPECT_EQ(0, std::memcmp(&before, &c, sizeof c));
}

TEST(DoClickHandles, MissingAnsiSuiteThrowsBeforeWritingAnything) {
  UiCall h;
  h.Withhold(kPFANSISuite);
  // This point is on the top-left corner, so a search that ran would have changed the record.
  h.Click(0, 0);
  const PF_DoClickEventInfo before = h.extra.u.do_click;
  EXPECT_THROW(
      {
        try {
          DoClickHandles(&h.in_data(), h.params(), &h.extra);
        } catch (PF_Err e) {
          EXPECT_EQ(e, PF_Err_BAD_CALLBACK_PARAM);
          // Rethrown so that EXPECT_THROW still sees the exception after its code has been
          // checked.
          throw;
        }
      },
      PF_Err);
  EXPECT_EQ(0, std::memcmp(&before, &h.extra.u.do_click, sizeof before));
  EXPECT_TRUE(h.SuitesBalanced());
}

TEST(DoClickHandles, PremiereNeedsNoHostSuite) {
  UiCall h;
  h.SetPremiere(true);
  h.Withhold(kPFANSISuite);
  // The click must still land with the suite withheld, and the zero count shows that none was
  // acquired.
  EXPECT_TRUE(ClickAt(h, 0, 0).hit);
  EXPECT_EQ(h.AnsiRequests(), 0);
}
}  // namespace
