/*
 * Runs DrawEvent against a recording host, UiCall, and compares the strokes it receives with
 * hand-computed geometry. A test sets parameters on the host, calls RunDraw, then reads the
 * recorded paths, the event flags and the object counts. Strokes are found by their position in
 * the pass, through Element and StrokeOf, so the drawing order is part of what is tested. The
 * failure tests first make a clean pass to count the calls, then fail those calls one by one on a
 * fresh host.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "UiCall.h"
#include "effect/ui/Overlay.h"

using namespace headless;

namespace {

// Keeps a thrown error apart from a returned one, because the tests expect some failures to leave
// DrawEvent by exception and others to end in a normal return.
struct DrawResult {
  bool threw;
  PF_Err code;  // thrown, or returned
};

// A catch clause does no integer conversion, so only a value thrown with the exact type of PF_Err
// lands in the result; any other exception goes on to the test and fails it.
DrawResult RunDraw(UiCall& h) {
  h.Draw();
  try {
    return {false, DrawEvent(&h.in_data(), &h.out_data(), h.params(), nullptr, &h.extra)};
  } catch (PF_Err e) {
    return {true, e};
  }
}

// Elements of a full pass, in drawing order, for a rectangle window; an ellipse window draws
// its ellipse first.
enum Element {
  // The enumerators double as stroke indices, so their order must follow the drawing order. The
  // corners run clockwise, which lets a loop reach them as kCornerTopLeft + i.
  kOutline,
  kCornerTopLeft,
  kCornerTopRight,
  kCornerBottomRight,
  kCornerBottomLeft,
  kFeatherTop,
  kFeatherBottom,
  kFeatherLeft,
  kFeatherRight,
  kArm,
  kRotationCircle,
  kMixTrack,
  kMixMarker,
  // Comes to 13, so a full pass makes 13 strokes with a rectangle window and 14 with an ellipse.
  kElementCount
};

// Shifts the index by one when an ellipse comes first: kArm is 9, so it is stroke 10 with an
// ellipse window and stroke 9 with a rectangle. The window type is read at lookup, so it must not
// change after the draw. at() throws if the pass stopped short, instead of reading past the end.
const StrokeRecord& StrokeOf(UiCall& h, int e) {
  const bool ellipse = h.param(PARAM_WINDOW_TYPE).u.pd.value == WINDOW_ELLIPSE;
  return h.strokes().at(e + (ellipse ? 1 : 0));
}

// The expected doubles are narrowed to float and compared within 4 units in the last place, so
// exact decimal values can be written in the tests.
void ExpectPoint(const PathCommand& op, double x, double y, const char* what) {
  EXPECT_FLOAT_EQ(op.x, x) << what;
  EXPECT_FLOAT_EQ(op.y, y) << what;
}

// Outline through four points: MoveTo a, LineTo b, c, d, Close.
void ExpectQuad(const StrokeRecord& s, const double (&p)[4][2], const char* what) {
  // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test
  // carries on.
  ASSERT_EQ(s.path.size(), 5u) << what;
  EXPECT_EQ(s.path[0].op, PathCommand::MoveTo) << what;
  for (int i = 1; i < 4; ++i) EXPECT_EQ(s.path[i].op, PathCommand::LineTo) << what;
  EXPECT_EQ(s.path[4].op, PathCommand::Close) << what;
  for (int i = 0; i < 4; ++i) ExpectPoint(s.path[i], p[i][0], p[i][1], what);
}

// Holds after failed passes as well as complete ones: what was created has been released, the
// number of releases matches the number of paths and pens made, and acquired suites have been
// given back.
void ExpectClean(UiCall& h) {
  EXPECT_EQ(h.LiveObjects(), 0);
  EXPECT_EQ(h.drawing.counts().paths_created + h.drawing.counts().pens_created,
            h.drawing.counts().objects_released);
  EXPECT_TRUE(h.SuitesBalanced());
}

TEST(Overlay, FullPassInTheOverlayTheme) {
  UiCall h;
  const DrawResult r = RunDraw(h);
  ASSERT_FALSE(r.threw);
  EXPECT_EQ(r.code, PF_Err_NONE);
  EXPECT_EQ(h.extra.evt_out_flags, PF_EO_HANDLED_EVENT);
  ASSERT_EQ(h.strokes().size(), 1u + kElementCount);
  for (const StrokeRecord& s : h.strokes()) {
    EXPECT_TRUE(s.theme);
    EXPECT_TRUE(s.shadow);
  }
  // The ellipse: MoveTo vertex 0, LineTo vertices 0..63, LineTo vertex 0, no Close.
  const StrokeRecord& e = h.strokes()[0];
  // 1 MoveTo, 64 vertices and 1 return to the start make 66. Vertex k is therefore at path[1 + k],
  // which the other ellipse tests rely on.
  ASSERT_EQ(e.path.size(), 66u);
  EXPECT_EQ(e.path[0].op, PathCommand::MoveTo);
  for (size_t i = 1; i < e.path.size(); ++i) EXPECT_EQ(e.path[i].op, PathCommand::LineTo);
  ExpectPoint(e.path[1], e.path[0].x, e.path[0].y, "first LineTo is vertex 0");
  ExpectPoint(e.path[65], e.path[0].x, e.path[0].y, "last LineTo returns to vertex 0");
  ExpectClean(h);
}

TEST(Overlay, EllipseVertices) {
  // Vertex k at angle 2 pi k / 64: 0 right, 16 below, 32 left, 48 above the origin, with
  // semi-axes W/2 (divided by the pixel aspect ratio) and H/2, turned clockwise by the angle.
  const struct {
    // The pixel aspect ratio is num / den. At 2/1 the horizontal semi-axis of a 200 wide window is
    // 100 / 2 = 50 layer pixels, while the vertical one stays 50.
    A_long num;
    A_u_long den;
    double angle;
    double v0[2], v16[2], v32[2], v48[2];  // offsets from the origin, layer pixels
  } cases[] = {
      {1, 1, 0, {100, 0}, {0, 50}, {-100, 0}, {0, -50}},
      {2, 1, 0, {50, 0}, {0, 50}, {-50, 0}, {0, -50}},
      {1, 1, 90, {0, 100}, {-50, 0}, {0, -100}, {50, 0}},
      {1, 1, 180, {-100, 0}, {0, -50}, {100, 0}, {0, 50}},
  };
  for (const auto& c : cases) {
    UiCall h;
    h.Width() = 200;
    h.Height() = 100;
    h.SetAngle(c.angle);
    h.in_data().pixel_aspect_ratio = {c.num, c.den};
    ASSERT_FALSE(RunDraw(h).threw);
    const StrokeRecord& e = h.strokes().at(0);
    ASSERT_EQ(e.path.size(), 66u);
    const double* want[] = {c.v0, c.v16, c.v32, c.v48};
    for (int q = 0; q < 4; ++q) {
      // Skips the MoveTo at index 0 and goes a quarter turn at a time: q = 3 reads path[49], which
      // is vertex 48.
      const PathCommand& v = e.path[1 + 16 * q];
      // The window is centred on (960, 540). The tolerance allows for single precision, whose step
      // is about 0.00006 just below 1024.
      EXPECT_NEAR(v.x, 960 + want[q][0], 1e-4)
          << "vertex " << 16 * q << " par " << c.num << "/" << c.den << " angle " << c.angle;
      EXPECT_NEAR(v.y, 540 + want[q][1], 1e-4)
          << "vertex " << 16 * q << " par " << c.num << "/" << c.den << " angle " << c.angle;
    }
  }
}

TEST(Overlay, EllipseVerticesLieOnTheEllipseAtAnyZoom) {
  for (double zoom : {1.0, 2.0}) {
    UiCall h;
    h.SetWindow(PF_Window_COMP);
    h.SetZoom(zoom);
    h.SetLayerAt(40, 30);
    h.Width() = 300;
    h.Height() = 120;
    ASSERT_FALSE(RunDraw(h).threw);
    const StrokeRecord& e = h.strokes().at(0);
    for (int k = 0; k < 64; ++k) {
      // Undoes the frame mapping and divides by the semi-axis, 300 / 2 = 150 layer pixels or 300
      // frame pixels at zoom 2. A point on the ellipse then satisfies u * u + v * v = 1 wherever
      // the layer sits.
      const double u = (e.path[1 + k].x - h.FrameX(960)) / (150 * zoom);
      const double v = (e.path[1 + k].y - h.FrameY(540)) / (60 * zoom);
      EXPECT_NEAR(u * u + v * v, 1.0, 1e-4) << "vertex " << k << " zoom " << zoom;
    }
  }
}

TEST(Overlay, RectangleWindowOutlineAndCornerSquares) {
  for (double zoom : {1.0, 2.0}) {
    UiCall h;
    h.SetWindowType(WINDOW_RECTANGLE);
    h.SetZoom(zoom);
    h.Width() = 400;
    h.Height() = 200;
    ASSERT_FALSE(RunDraw(h).threw);
    ASSERT_EQ(h.strokes().size(), static_cast<size_t>(kElementCount)) << "no ellipse";
    // The edges are the origin plus or minus half the size, scaled to the frame: 960 - 200 = 760
    // and 540 - 100 = 440, so at zoom 2 the top-left corner is (1520, 880).
    const double l = 760 * zoom, r = 1160 * zoom, t = 440 * zoom, b = 640 * zoom;
    const double outline[4][2] = {{l, t}, {r, t}, {r, b}, {l, b}};
    ExpectQuad(StrokeOf(h, kOutline), outline, "outline");
    // Squares keep their screen size at any zoom.
    const double corners[4][2] = {{l, t}, {r, t}, {r, b}, {l, b}};
    for (int i = 0; i < 4; ++i) {
      const double x = corners[i][0], y = corners[i][1];
      // The offset of 3 is not multiplied by zoom, so a square is 6 frame pixels wide in both
      // passes.
      const double sq[4][2] = {{x - 3, y - 3}, {x + 3, y - 3}, {x + 3, y + 3}, {x - 3, y + 3}};
      ExpectQuad(StrokeOf(h, kCornerTopLeft + i), sq, "corner square");
    }
  }
}

TEST(Overlay, RotatedOutlineAndHandlesTurnClockwise) {
  UiCall h;
  h.SetWindowType(WINDOW_RECTANGLE);
  h.Width() = 400;
  h.Height() = 200;
  h.Feather() = 20;
  h.SetAngle(90);
  ASSERT_FALSE(RunDraw(h).threw);
  // (x, y) -> (-y, x) about the origin: the top-left corner goes to the top right.
  const double outline[4][2] = {{1060, 340}, {1060, 740}, {860, 740}, {860, 340}};
  ExpectQuad(StrokeOf(h, kOutline), outline, "outline");
  const StrokeRecord& arm = StrokeOf(h, kArm);
  // The arm is 1080 / 5 = 216 long and points up when unrotated; (0, -216) turns to (216, 0).
  ExpectPoint(arm.path.at(1), 960 + 216, 540, "rotation arm points right");
  // Unrotated, this circle would be 90 pixels above the origin, inside the edge at 100. The turn
  // takes (0, -90) to (90, 0), so x is 1050.
  ExpectPoint(StrokeOf(h, kFeatherTop).path.at(0), 1050, 540, "top feather circle");
}

TEST(Overlay, FeatherCirclesOnTheOutlineWhenFeatherIsZero) {
  UiCall h;
  h.Feather() = 0;
  ASSERT_FALSE(RunDraw(h).threw);
  const struct {
    int element;
    double x, y;
  } want[] = {{kFeatherTop, 960, 0},
              {kFeatherBottom, 960, 1080},
              {kFeatherLeft, 0, 540},
              {kFeatherRight, 1920, 540}};
  for (const auto& w : want) {
    const StrokeRecord& s = StrokeOf(h, w.element);
    // The circle is one arc command with no MoveTo before it.
    ASSERT_EQ(s.path.size(), 1u);
    EXPECT_EQ(s.path[0].op, PathCommand::AddArc);
    ExpectPoint(s.path[0], w.x, w.y, "feather circle");
    EXPECT_EQ(s.path[0].radius, 4.0f);
    EXPECT_EQ(s.path[0].start, 0.0f);
    EXPECT_EQ(s.path[0].sweep, 360.0f);
  }
}

TEST(Overlay, FeatherCircleOnAHalfPixel) {
  // Feather frame 100.5 .. 1819.5 wide rounds to 101 .. 1820: the top circle sits at 960.5.
  UiCall h;
  // A fractional feather shows that the edges are rounded before the midpoint is taken: (101 +
  // 1820) / 2 = 960.5, whereas the unrounded edges would give (100.5 + 1819.5) / 2 = 960.
  h.Feather() = 100.5;
  ASSERT_FALSE(RunDraw(h).threw);
  EXPECT_FLOAT_EQ(StrokeOf(h, kFeatherTop).path.at(0).x, 960.5f);
}

TEST(Overlay, RotationArmIsAFifthOfTheLayerHeight) {
  for (A_long height : {1080, 500}) {
    UiCall h;
    h.in_data().height = height;
    // The narrow window has no effect on the arm, whose length follows in_data.height: a height of
    // 500 gives 100 pixels and an end at row 440, a height of 1080 gives 216 and row 324.
    h.Width() = 50;
    ASSERT_FALSE(RunDraw(h).threw);
    const StrokeRecord& arm = StrokeOf(h, kArm);
    ASSERT_EQ(arm.path.size(), 2u);
    ExpectPoint(arm.path[0], 960, 540, "arm starts at the origin");
    ExpectPoint(arm.path[1], 960, 540 - height / 5.0, "arm end");
    const StrokeRecord& circle = StrokeOf(h, kRotationCircle);
    ASSERT_EQ(circle.path.size(), 1u);
    ExpectPoint(circle.path[0], 960, 540 - height / 5.0, "rotation circle");
    EXPECT_EQ(circle.path[0].radius, 6.0f);
  }
}

TEST(Overlay, MixTrackAndMarkerRows) {
  const struct {
    double mix;
    // The row is 590 - 100 * mix, so full mix is at the top of the track and 0.25 gives 565.
    double centre_row;
  } cases[] = {{1, 490}, {0.5, 540}, {0, 590}, {0.25, 565}};
  for (const auto& c : cases) {
    UiCall h;
    h.Mix() = c.mix;
    ASSERT_FALSE(RunDraw(h).threw);
    const StrokeRecord& track = StrokeOf(h, kMixTrack);
    ASSERT_EQ(track.path.size(), 2u);
    ExpectPoint(track.path[0], 920, 490, "track top");
    ExpectPoint(track.path[1], 920, 590, "track bottom");
    const double y = c.centre_row;
    // The marker is 11 wide and 4 high and is not centred on the track: with the track at 920 it
    // reaches 5 pixels to the left and 6 to the right.
    const double marker[4][2] = {{915, y - 2}, {926, y - 2}, {926, y + 2}, {915, y + 2}};
    ExpectQuad(StrokeOf(h, kMixMarker), marker, "mix marker");
  }
}

TEST(Overlay, PremiereStrokesFixedColoursOnTheSurface) {
  UiCall h;
  h.SetPremiere(true);
  // On this host the pass must not ask for either suite. A request for one would throw, as it does
  // in MissingSuites, and the assertion below would fail.
  h.Withhold(kPFEffectCustomUIOverlayThemeSuite);
  h.Withhold(kPFANSISuite);
  ASSERT_FALSE(RunDraw(h).threw);
  ASSERT_EQ(h.strokes().size(), 1u + kElementCount);
  for (size_t i = 0; i < h.strokes().size(); ++i) {
    const StrokeRecord& s = h.strokes()[i];
    // Stroke 0 is the ellipse because the default window type is used here. The literals need the
    // f suffix, as the comparison is exact and the double 0.9 differs from the float 0.9f.
    const float blue = i == 0 ? 0.9f : 0.0f;  // the ellipse is grey, the rest yellow
    EXPECT_FALSE(s.theme) << i;
    // (The host records a pen stroke only when it is made on the surface it handed out.)
    EXPECT_EQ(s.width, 1.0f) << i;
    EXPECT_EQ(s.color.red, 0.9f) << i;
    EXPECT_EQ(s.color.green, 0.9f) << i;
    EXPECT_EQ(s.color.blue, blue) << i;
    EXPECT_EQ(s.color.alpha, 1.0f) << i;
  }
  ExpectClean(h);
}

TEST(Overlay, OtherWindowsAreLeftAlone) {
  for (PF_WindowType w : {PF_Window_EFFECT, PF_Window_NONE}) {
    UiCall h;
    h.SetWindow(w);
    const DrawResult r = RunDraw(h);
    EXPECT_FALSE(r.threw);
    EXPECT_EQ(r.code, PF_Err_NONE);
    EXPECT_EQ(h.extra.evt_out_flags, 0);
    EXPECT_TRUE(h.strokes().empty());
    // The window type is rejected before any suite is requested, so the early return has nothing
    // to give back.
    EXPECT_TRUE(h.NothingAcquired());
  }
}

TEST(Overlay, MissingSuites) {
  // A suite loaded by name is an error of the event; the Drawbot suites missing only means
  // nothing is drawn (the host is told through its message).
  const struct {
    const char* suite;
    bool premiere;
    bool threw;
  } cases[] = {
      {kPFEffectCustomUIOverlayThemeSuite, false, true},
      {kPFANSISuite, false, true},
      {kPFEffectCustomUISuite, false, true},
      {kPFEffectCustomUISuite, true, true},
      {kDRAWBOT_DrawSuite, false, false},
      {kDRAWBOT_SupplierSuite, false, false},
      {kDRAWBOT_SurfaceSuite, true, false},
      {kDRAWBOT_PathSuite, false, false},
  };
  for (const auto& c : cases) {
    UiCall h;
    h.SetPremiere(c.premiere);
    // The remaining suites stay available, so the final check also covers those acquired before
    // the missing one was reached.
    h.Withhold(c.suite);
    const DrawResult r = RunDraw(h);
    SCOPED_TRACE(c.suite);
    EXPECT_EQ(r.threw, c.threw);
    if (c.threw) {
      EXPECT_EQ(r.code, PF_Err_BAD_CALLBACK_PARAM);
      // A thrown error leaves the event unmarked as handled.
      EXPECT_EQ(h.extra.evt_out_flags, 0);
    } else {
      EXPECT_EQ(r.code, PF_Err_NONE);
      EXPECT_TRUE(h.strokes().empty());
      // Masks the single flag, so other bits in out_flags do not affect the test.
      EXPECT_EQ(h.out_data().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE,
                PF_OutFlag_DISPLAY_ERROR_MESSAGE);
      EXPECT_STREQ(h.out_data().return_msg, "Not able to acquire AEFX Suite.");
    }
    ExpectClean(h);
  }
}

TEST(Overlay, NoDrawingReferenceDrawsNothing) {
  UiCall h;
  h.faults().no_drawing_reference = true;
  const DrawResult r = RunDraw(h);
  EXPECT_FALSE(r.threw);
  EXPECT_EQ(r.code, PF_Err_NONE);
  EXPECT_TRUE(h.strokes().empty());
  // An empty stroke list would also result from building paths and not stroking them; the count
  // shows that no path was created at all.
  EXPECT_EQ(h.drawing.counts().paths_created, 0);
  ExpectClean(h);
}

// Every supplier failure, at every place it can happen in a pass, reaches the event as the
// host's error code, and everything created is released.
TEST(Overlay, FailingDrawingObjectsBecomeTheEventsError) {
  for (bool premiere : {false, true}) {
    int uses[3];
    {
      UiCall clean;
      clean.SetPremiere(premiere);
      ASSERT_FALSE(RunDraw(clean).threw);
      // The counts of a clean pass set how many failure positions the loops below try. The paths
      // do not depend on the window type changing, since each host here uses the same defaults.
      uses[0] = clean.drawing.counts().paths_created;
      uses[1] = clean.drawing.counts().pens_created;
      uses[2] = clean.drawing.counts().objects_released;
    }
    // 1 + 1 + 4 + 1 + 1 = 8 pens for 14 strokes: the feather circles, arm, rotation circle and mix
    // track share one. Outside Premiere there are none, so the NewPen loop runs zero times.
    EXPECT_EQ(uses[1], premiere ? 8 : 0);  // ellipse, outline, 4 squares, handles, marker
    const DrawCall calls[] = {DrawCall::NewPath, DrawCall::NewPen, DrawCall::ReleaseObject};
    for (int c = 0; c < 3; ++c) {
      for (int n = 1; n <= uses[c]; ++n) {
        UiCall h;
        h.SetPremiere(premiere);
        // Positions count from 1, so n = uses[c] fails the last such call of the pass.
        h.faults().FailAt(calls[c], n, 1234);
        const DrawResult r = RunDraw(h);
        SCOPED_TRACE(testing::Message()
                     << "call " << c << " use " << n << " premiere " << premiere);
        EXPECT_TRUE(r.threw);
        EXPECT_EQ(r.code, 1234);
        EXPECT_EQ(h.extra.evt_out_flags, 0);
        // Applies to a failing ReleaseObject too: one failed release must not keep the other
        // objects from being released.
        ExpectClean(h);
      }
    }
  }
}

// Every other host call that reports an error ends the drawing quietly.
TEST(Overlay, FailingHostCallsEndTheDrawingQuietly) {
  const DrawCall calls[] = {DrawCall::GetDrawingReference,
                            DrawCall::GetSupplier,
                            DrawCall::GetSurface,
                            DrawCall::MoveTo,
                            DrawCall::LineTo,
                            DrawCall::AddArc,
                            DrawCall::Close,
                            DrawCall::ThemeStrokePath,
                            DrawCall::StrokePath};
  for (bool premiere : {false, true}) {
    for (DrawCall call : calls) {
      int uses;
      size_t full;
      {
        UiCall clean;
        clean.SetPremiere(premiere);
        ASSERT_FALSE(RunDraw(clean).threw);
        uses = clean.drawing.counts().Calls(call);
        full = clean.strokes().size();
      }
      // Every call is made, except the stroke of the other host.
      const bool other_stroke =
          call == (premiere ? DrawCall::ThemeStrokePath : DrawCall::StrokePath);
      // Keeps the loop below from passing emptily: with zero uses it would run no cases and prove
      // nothing.
      EXPECT_EQ(uses > 0, !other_stroke)
          << "call " << static_cast<int>(call) << " premiere " << premiere;
      for (int n = 1; n <= uses; ++n) {
        UiCall h;
        h.SetPremiere(premiere);
        h.faults().FailAt(call, n, 99);
        const DrawResult r = RunDraw(h);
        SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(call) << " use " << n
                                        << " premiere " << premiere);
        EXPECT_FALSE(r.threw);
        EXPECT_EQ(r.code, PF_Err_NONE);
        EXPECT_EQ(h.extra.evt_out_flags, PF_EO_HANDLED_EVENT);
        if (call == DrawCall::ThemeStrokePath || call == DrawCall::StrokePath) {
          // Stroke n fails and is not recorded, so n = 3 leaves exactly 2 strokes.
          EXPECT_EQ(h.strokes().size(), static_cast<size_t>(n - 1)) << "nothing after the failure";
        }
        // The marker is the last drawing, and its failure no longer matters.
        EXPECT_LT(h.strokes().size(), full);
        ExpectClean(h);
      }
    }
  }
}

TEST(Overlay, AnyParameterValuesDrawWithoutFault) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e300 is finite but far outside 32 bits, so it tests range handling apart from infinity and
  // NaN. With the fixed values, aspects and hosts this makes 5 * 3 * 3 * 2 = 90 passes.
  const double values[] = {0, 1e300, -1e300, inf, nan};
  const PF_Fixed fixed[] = {0, std::numeric_limits<PF_Fixed>::max(),
                            std::numeric_limits<PF_Fixed>::min()};
  // {0, 1} is a ratio of zero and {1, 0} has a zero denominator; neither may lead to a coordinate
  // that is not finite.
  const PF_RationalScale aspects[] = {{1, 1}, {0, 1}, {1, 0}};
  for (double v : values)
    for (PF_Fixed f : fixed)
      for (PF_RationalScale par : aspects)
        for (bool premiere : {false, true}) {
          UiCall h;
          h.SetPremiere(premiere);
          h.Width() = v;
          h.Height() = v;
          h.Feather() = v;
          h.Mix() = v;
          h.param(PARAM_ORIGIN).u.td.x_value = f;
          h.param(PARAM_ORIGIN).u.td.y_value = f;
          h.param(PARAM_ANGLE).u.ad.value = f;
          h.in_data().pixel_aspect_ratio = par;
          h.in_data().height = f;
          // Doubling takes coordinates already at the limit of 32 bits beyond it on the way to the
          // frame.
          h.SetZoom(2);
          EXPECT_FALSE(RunDraw(h).threw);
          for (const StrokeRecord& s : h.strokes())
            for (const PathCommand& op : s.path) {
              EXPECT_TRUE(std::isfinite(op.x) && std::isfinite(op.y));
            }
          ExpectClean(h);
        }
}
}  // namespace
