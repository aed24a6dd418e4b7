// Each handle, in both window kinds at zoom 1 and 2: a click where it is drawn takes it;
// dragged to a point, it is drawn there and a click there takes it again.
#include <cmath>

#include "UiHost.h"
#include "effect/ui/Handles.h"

using namespace headless;

namespace {

struct Case {
  int id;
  double dx, dy;  // where to drag, in frame pixels from the drawn place
  std::vector<int> writes;
};

PF_Point Round(double x, double y) {
  return {static_cast<A_long>(std::lround(x)), static_cast<A_long>(std::lround(y))};
}

TEST(RoundTrip, EveryHandleInBothWindowsAndZooms) {
  const View views[] = {
      {WindowKind::Layer, 1, 0, 0},
      {WindowKind::Layer, 2, -100, 40},
      {WindowKind::Composition, 1, 30, -20, 200, 100},
      {WindowKind::Composition, 2, 0, 0, -150, 60},
  };
  // Corners outward along their diagonal, feather handles 20 pixels inward, the mix marker
  // 30 pixels up; the rotation handle is handled below.
  const Case cases[] = {
      {HANDLE_TOP_LEFT, -30, -20, {PARAM_WIDTH, PARAM_HEIGHT}},
      {HANDLE_TOP_RIGHT, 30, -20, {PARAM_WIDTH, PARAM_HEIGHT}},
      {HANDLE_BOTTOM_LEFT, -30, 20, {PARAM_WIDTH, PARAM_HEIGHT}},
      {HANDLE_BOTTOM_RIGHT, 30, 20, {PARAM_WIDTH, PARAM_HEIGHT}},
      {HANDLE_ROTATION, 0, 0, {PARAM_ANGLE}},
      {HANDLE_FEATHER_LEFT, 20, 0, {PARAM_FEATHER}},
      {HANDLE_FEATHER_RIGHT, -20, 0, {PARAM_FEATHER}},
      {HANDLE_FEATHER_TOP, 0, 20, {PARAM_FEATHER}},
      {HANDLE_FEATHER_BOTTOM, 0, -20, {PARAM_FEATHER}},
      {HANDLE_MIX, 0, -30, {PARAM_MIX}},
  };
  for (const View& view : views) {
    for (const Case& c : cases) {
      UiHost u(view);
      u.host.SetValue(PARAM_WIDTH, 600);
      u.host.SetValue(PARAM_HEIGHT, 400);
      u.host.SetValue(PARAM_FEATHER, 50);
      u.host.SetValue(PARAM_MIX, 0.5);
      SCOPED_TRACE(testing::Message() << (view.kind == WindowKind::Layer ? "layer" : "comp")
                                      << " window, zoom " << view.zoom << ", handle " << c.id);

      ASSERT_TRUE(u.ui.Draw().handled);
      DrawnPlaces before;
      ASSERT_TRUE(ReadPlaces(u.drawing.list(), &before));
      const ClickReport click = u.ui.Click(Round(before.x[c.id], before.y[c.id]));
      EXPECT_EQ(click.err, PF_Err_NONE);
      EXPECT_TRUE(click.handled);
      ASSERT_EQ(click.handle, c.id);

      double tx = before.x[c.id] + c.dx, ty = before.y[c.id] + c.dy;
      if (c.id == HANDLE_ROTATION) {
        // A point on the arm's circle, 30 degrees clockwise from straight up: the arm is a
        // fifth of the 1080-row layer, 216 layer pixels.
        double ox, oy;
        u.window.LayerToFrame(960, 540, &ox, &oy);
        const double arm = 216 * view.zoom, a = 30 * M_PI / 180;
        tx = ox + arm * std::sin(a);
        ty = oy - arm * std::cos(a);
      }
      const PF_Point mid = Round((before.x[c.id] + tx) / 2, (before.y[c.id] + ty) / 2);
      const DragReport drag = u.ui.DragThrough({mid, Round(tx, ty)});
      ASSERT_EQ(drag.events.size(), 2u);
      EXPECT_TRUE(drag.ended);
      for (const EventReport& e : drag.events) {
        EXPECT_EQ(e.err, PF_Err_NONE);
        EXPECT_TRUE(e.handled);
        std::vector<int> written;
        for (const ParamWrite& w : e.written) written.push_back(w.index);
        EXPECT_EQ(written, c.writes);
      }

      u.drawing.Reset();
      ASSERT_TRUE(u.ui.Draw().handled);
      DrawnPlaces after;
      ASSERT_TRUE(ReadPlaces(u.drawing.list(), &after));
      EXPECT_NEAR(after.x[c.id], tx, 1.5) << "drawn where it was dropped";
      EXPECT_NEAR(after.y[c.id], ty, 1.5) << "drawn where it was dropped";
      const ClickReport again = u.ui.Click(Round(tx, ty));
      EXPECT_EQ(again.handle, c.id);

      EXPECT_TRUE(u.host.Suites().Balanced()) << u.host.Suites().Describe();
      EXPECT_EQ(u.drawing.counts().live, 0);
    }
  }
}

TEST(RoundTrip, DragWritesTheValuesTheHostKeeps) {
  UiHost u;
  // Default window 1920 x 1080 about (960, 540): its bottom-right corner is at (1920, 1080).
  ASSERT_EQ(u.ui.Click({1920, 1080}).handle, HANDLE_BOTTOM_RIGHT);
  const DragReport d = u.ui.DragThrough({{1500, 900}, {1160, 640}});
  ASSERT_EQ(d.events.size(), 2u);
  ASSERT_EQ(d.events[0].written.size(), 2u);
  EXPECT_EQ(d.events[0].written[0].value.u.fs_d.value, 1080);  // 2 x 540
  EXPECT_EQ(d.events[0].written[1].value.u.fs_d.value, 720);   // 2 x 360
  EXPECT_EQ(u.host.Value(PARAM_WIDTH).u.fs_d.value, 400);
  EXPECT_EQ(u.host.Value(PARAM_HEIGHT).u.fs_d.value, 200);
  // No more drag events once the drag has ended.
  EXPECT_TRUE(u.ui.DragThrough({{0, 0}}).events.empty());
}

TEST(RoundTrip, ClickOffTheHandlesIsLeftToTheHost) {
  UiHost u;
  const ClickReport r = u.ui.Click({500, 700});
  EXPECT_EQ(r.err, PF_Err_NONE);
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.handle, 0);
  EXPECT_TRUE(u.ui.DragThrough({{600, 700}}).events.empty());
}
}  // namespace
