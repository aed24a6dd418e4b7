/*
 * Drives HandleEvent with click, drag, draw and other events and checks three results: the
 * returned or thrown error, the handled flag, and the parameters or strokes it leaves. A drag
 * spans several events: the click stores the handle id in continue_refcon[0] and sets send_drag,
 * later drags read that id, and the last one clears both. The tests therefore reuse one UiCall
 * across a gesture and build a fresh one for each independent case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "UiCall.h"
#include "effect/ui/HandleEvent.h"
#include "effect/ui/Handles.h"

using namespace headless;

namespace {

// Passes null for the fourth argument, so the events tested here must be handled without it.
PF_Err Send(UiCall& h) {
  return HandleEvent(&h.in_data(), &h.out_data(), h.params(), nullptr, &h.extra);
}

TEST(HandleEvent, ClickDragRelease) {
  // Layer and composition windows at zoom 1 and 2: grab the bottom-right corner where it is
  // drawn, drag it, let go; the window follows and the drag ends.
  struct View {
    PF_WindowType window;
    double zoom;
  } const views[] = {
      {PF_Window_LAYER, 1}, {PF_Window_LAYER, 2}, {PF_Window_COMP, 1}, {PF_Window_COMP, 2}};
  for (const View& v : views) {
    UiCall h;
    h.SetWindow(v.window);
    h.SetZoom(v.zoom);
    h.SetLayerAt(100, 40);
    h.Width() = 400;
    h.Height() = 200;
    SCOPED_TRACE(testing::Message() << "window " << v.window << " zoom " << v.zoom);
    // The window is centred on (960, 540), so a 400 x 200 one has its bottom-right corner at 960 +
    // 200 = 1160 and 540 + 100 = 640.
    const A_long x = static_cast<A_long>(h.FrameX(1160)), y = static_cast<A_long>(h.FrameY(640));
    h.Click(x, y);
    EXPECT_EQ(Send(h), PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, PF_EO_HANDLED_EVENT);
    EXPECT_EQ(h.extra.u.do_click.continue_refcon[0], HANDLE_BOTTOM_RIGHT);

    // The layer point (1060, 590) is 100 right of and 50 below the origin.
    h.Drag(static_cast<A_long>(h.FrameX(1060)), static_cast<A_long>(h.FrameY(590)), false);
    EXPECT_EQ(Send(h), PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, PF_EO_HANDLED_EVENT);
    // Size is twice the distance from the origin, as the opposite side moves too: 2 * 100 = 200
    // and 2 * 50 = 100.
    EXPECT_EQ(h.Width(), 200);
    EXPECT_EQ(h.Height(), 100);
    EXPECT_EQ(h.extra.u.do_click.send_drag, TRUE);

    // The last drag still resizes before the gesture ends: 150 right and 100 below give 300 x 200.
    h.Drag(static_cast<A_long>(h.FrameX(1110)), static_cast<A_long>(h.FrameY(640)), true);
    Send(h);
    EXPECT_EQ(h.Width(), 300);
    EXPECT_EQ(h.Height(), 200);
    EXPECT_EQ(h.extra.u.do_click.send_drag, FALSE);
    EXPECT_EQ(h.extra.u.do_click.continue_refcon[0], 0);
    EXPECT_TRUE(h.SuitesBalanced());
  }
}

TEST(HandleEvent, ClickWhileDraggingIsADrag) {
  UiCall h;
  h.Click(1060, 590);
  // A click that arrives with send_drag set belongs to a running gesture. HandleEvent rewrites its
  // type to PF_Event_DRAG and resizes, here to 2 * (1060 - 960) = 200, instead of searching for a
  // handle again.
  h.extra.u.do_click.send_drag = TRUE;
  h.extra.u.do_click.continue_refcon[0] = HANDLE_BOTTOM_RIGHT;
  EXPECT_EQ(Send(h), PF_Err_NONE);
  EXPECT_EQ(h.extra.e_type, PF_Event_DRAG);
  EXPECT_EQ(h.extra.evt_out_flags, PF_EO_HANDLED_EVENT);
  EXPECT_EQ(h.Width(), 200);
}

TEST(HandleEvent, ClickOffTheHandlesIsTheHosts) {
  UiCall h;
  h.Click(500, 500);
  h.extra.evt_out_flags = 0;
  EXPECT_EQ(Send(h), PF_Err_NONE);
  // With the flag left at 0 the event is not marked as handled, and send_drag stays off so no drag
  // follows.
  EXPECT_EQ(h.extra.evt_out_flags, 0);
  EXPECT_EQ(h.extra.u.do_click.send_drag, FALSE);
}

TEST(HandleEvent, DragsWithoutAHandleChangeNothing) {
  // 0 is what a finished drag leaves in the record; 11 and -3 lie outside the handle ids. The id
  // has to be checked before it selects anything.
  for (A_intptr_t id : {A_intptr_t{0}, A_intptr_t{11}, A_intptr_t{-3}}) {
    UiCall h;
    const std::vector<PF_ParamDef> before = h.Snapshot();
    h.Drag(10, 10, false);
    h.extra.u.do_click.continue_refcon[0] = id;
    EXPECT_EQ(Send(h), PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, 0) << "id " << id;
    EXPECT_TRUE(h.SameParams(before)) << "id " << id;
  }
}

TEST(HandleEvent, EffectControlsWindowIsIgnored) {
  for (PF_WindowType w : {PF_Window_EFFECT, PF_Window_NONE}) {
    UiCall h;
    h.SetWindow(w);
    const std::vector<PF_ParamDef> before = h.Snapshot();
    h.Click(0, 0);  // on the top-left corner
    EXPECT_EQ(Send(h), PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, 0);
    h.Drag(0, 0, false);
    // The id is a valid handle, so the window type alone has to stop this drag.
    h.extra.u.do_click.continue_refcon[0] = HANDLE_TOP_LEFT;
    EXPECT_EQ(Send(h), PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, 0);
    h.Draw();
    EXPECT_EQ(Send(h), PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, 0);
    EXPECT_TRUE(h.strokes().empty());
    EXPECT_TRUE(h.SameParams(before));
    // The window type must be tested before any suite is requested.
    EXPECT_TRUE(h.NothingAcquired());
  }
}

TEST(HandleEvent, OtherEventTypesAreIgnored) {
  const PF_EventType types[] = {PF_Event_NEW_CONTEXT,
                                PF_Event_ACTIVATE,
                                PF_Event_DEACTIVATE,
                                PF_Event_IDLE,
                                PF_Event_ADJUST_CURSOR,
                                PF_Event_KEYDOWN,
                                PF_Event_MOUSE_EXITED,
                                99,
                                -1};
  for (PF_EventType t : types) {
    UiCall h;
    h.extra.e_type = t;
    EXPECT_EQ(Send(h), PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, 0);
    EXPECT_TRUE(h.NothingAcquired());
  }
}

TEST(HandleEvent, DrawIsHandledInBothWindows) {
  for (PF_WindowType w : {PF_Window_COMP, PF_Window_LAYER}) {
    UiCall h;
    h.SetWindow(w);
    h.Draw();
    EXPECT_EQ(Send(h), PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, PF_EO_HANDLED_EVENT);
    EXPECT_FALSE(h.strokes().empty());
  }
}

TEST(HandleEvent, ErrorsLeaveAsThrownCodesWithoutMarkingTheEvent) {
  UiCall h;
  h.Withhold(kPFANSISuite);
  h.Click(0, 0);
  // The error leaves as a thrown PF_Err, not as a return value, so callers need a catch. The
  // handled flag may be set only after the work has succeeded.
  EXPECT_THROW(Send(h), PF_Err);
  EXPECT_EQ(h.extra.evt_out_flags, 0);
  h.Draw();
  EXPECT_THROW(Send(h), PF_Err);
  EXPECT_EQ(h.extra.evt_out_flags, 0);
  EXPECT_TRUE(h.SuitesBalanced());
}
}  // namespace

namespace {
TEST(HandleEvent, FailingCallbacksLeaveNoFaultAndNoNonFiniteValue) {
  for (PF_WindowType w : {PF_Window_COMP, PF_Window_LAYER}) {
    for (bool premiere : {false, true}) {
      // Runs from 0 to one past the last handle, so both invalid neighbours of the id range are
      // covered as well.
      for (A_intptr_t id = 0; id <= HANDLE_COUNT + 1; ++id) {
        UiCall h;
        h.SetWindow(w);
        h.SetPremiere(premiere);
        h.window.SetFailing(true);
        h.Draw();
        EXPECT_EQ(Send(h), PF_Err_NONE);
        h.Click(5, 5);
        EXPECT_EQ(Send(h), PF_Err_NONE);
        h.Drag(-7, 9, false);
        // Set after the click, which may have stored an id of its own.
        h.extra.u.do_click.continue_refcon[0] = id;
        EXPECT_EQ(Send(h), PF_Err_NONE);
        // These four are stored as doubles and could hold NaN or infinity after arithmetic on the
        // extreme points.
        for (int i : {PARAM_WIDTH, PARAM_HEIGHT, PARAM_FEATHER, PARAM_MIX})
          EXPECT_TRUE(std::isfinite(h.param(i).u.fs_d.value)) << "param " << i << " id " << id;
        EXPECT_EQ(h.LiveObjects(), 0);
        EXPECT_TRUE(h.SuitesBalanced());
      }
    }
  }
}
}  // namespace
