// What the drawing suites record, and every way a draw event can fail through them.
#include "UiHost.h"

using namespace headless;

namespace {

void ExpectNothingLeft(const UiHost& u) {
  const DrawingCounts c = u.drawing.counts();
  EXPECT_EQ(c.live, 0);
  EXPECT_EQ(c.paths_created + c.pens_created, c.objects_released);
  EXPECT_TRUE(u.host.Suites().Balanced()) << u.host.Suites().Describe();
}

TEST(Drawing, AfterEffectsStrokesThroughTheThemeWithShadow) {
  UiHost u;
  const EventReport r = u.ui.Draw();
  EXPECT_EQ(r.err, PF_Err_NONE);
  EXPECT_TRUE(r.handled);
  ASSERT_EQ(u.drawing.list().strokes.size(), 14u);
  for (const StrokeRecord& s : u.drawing.list().strokes) {
    EXPECT_TRUE(s.theme);
    EXPECT_TRUE(s.shadow);
  }
  // The outline of the default 1920 x 1080 window in a layer window at zoom 1.
  const auto& outline = u.drawing.list().strokes[1].path;
  ASSERT_EQ(outline.size(), 5u);
  EXPECT_EQ(outline[0].op, PathCommand::MoveTo);
  EXPECT_EQ(outline[0].x, 0);
  EXPECT_EQ(outline[0].y, 0);
  EXPECT_EQ(outline[2].x, 1920);
  EXPECT_EQ(outline[2].y, 1080);
  EXPECT_EQ(outline[4].op, PathCommand::Close);
  ExpectNothingLeft(u);
}

TEST(Drawing, PremiereStrokesPensOnTheSurface) {
  UiHost u({}, HostApp::PremierePro);
  u.drawing.Serve(kPFEffectCustomUIOverlayThemeSuite, false);
  const EventReport r = u.ui.Draw();
  EXPECT_EQ(r.err, PF_Err_NONE);
  ASSERT_EQ(u.drawing.list().strokes.size(), 14u);
  for (const StrokeRecord& s : u.drawing.list().strokes) {
    EXPECT_FALSE(s.theme);
    EXPECT_EQ(s.width, 1.0f);
  }
  EXPECT_EQ(u.drawing.counts().pens_created, 8);
  ExpectNothingLeft(u);
}

TEST(Drawing, MissingSuites) {
  const struct {
    const char* suite;
    HostApp app;
    PF_Err err;
    bool handled;
  } cases[] = {
      {kPFEffectCustomUIOverlayThemeSuite, HostApp::AfterEffects, PF_Err_BAD_CALLBACK_PARAM,
       false},
      {kPFEffectCustomUISuite, HostApp::AfterEffects, PF_Err_BAD_CALLBACK_PARAM, false},
      {kPFEffectCustomUISuite, HostApp::PremierePro, PF_Err_BAD_CALLBACK_PARAM, false},
      // Without a Drawbot suite nothing is drawn, and the host is told why.
      {kDRAWBOT_DrawSuite, HostApp::AfterEffects, PF_Err_NONE, true},
      {kDRAWBOT_SupplierSuite, HostApp::PremierePro, PF_Err_NONE, true},
      {kDRAWBOT_SurfaceSuite, HostApp::AfterEffects, PF_Err_NONE, true},
      {kDRAWBOT_PathSuite, HostApp::PremierePro, PF_Err_NONE, true},
  };
  for (const auto& c : cases) {
    UiHost u({}, c.app);
    u.drawing.Serve(c.suite, false);
    const EventReport r = u.ui.Draw();
    SCOPED_TRACE(c.suite);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_TRUE(u.drawing.list().strokes.empty());
    if (c.err == PF_Err_NONE) {
      EXPECT_EQ(r.message, "Not able to acquire AEFX Suite.");
    }
    ExpectNothingLeft(u);
  }
}

TEST(Drawing, MissingAnsiSuiteInAfterEffects) {
  UiHost u;
  u.host.Suites().Remove(kPFANSISuite, 1);
  const EventReport r = u.ui.Draw();
  EXPECT_EQ(r.err, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(u.ui.Click({0, 0}).err, PF_Err_BAD_CALLBACK_PARAM);
  ExpectNothingLeft(u);
}

TEST(Drawing, NoDrawingReference) {
  UiHost u;
  u.drawing.faults().no_drawing_reference = true;
  const EventReport r = u.ui.Draw();
  EXPECT_EQ(r.err, PF_Err_NONE);
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(u.drawing.list().strokes.empty());
  EXPECT_EQ(u.drawing.counts().new_path_calls, 0);
  ExpectNothingLeft(u);
}

// Each failing NewPath, NewPen or ReleaseObject of a pass is the event's error, and the pass
// still gives back everything it made.
TEST(Drawing, FailingDrawingObjects) {
  for (HostApp app : {HostApp::AfterEffects, HostApp::PremierePro}) {
    DrawingCounts full;
    {
      UiHost clean({}, app);
      clean.ui.Draw();
      full = clean.drawing.counts();
    }
    int DrawingFaults::*fields[] = {&DrawingFaults::fail_new_path_at,
                                    &DrawingFaults::fail_new_pen_at,
                                    &DrawingFaults::fail_release_at};
    const int uses[] = {full.new_path_calls, full.new_pen_calls, full.release_calls};
    for (int f = 0; f < 3; ++f) {
      for (int n = 1; n <= uses[f]; ++n) {
        UiHost u({}, app);
        u.drawing.faults().*fields[f] = n;
        u.drawing.faults().error = 0x55;
        const EventReport r = u.ui.Draw();
        SCOPED_TRACE(testing::Message() << "fault " << f << " at call " << n << " app "
                                        << static_cast<int>(app));
        EXPECT_EQ(r.err, 0x55);
        EXPECT_FALSE(r.handled);
        ExpectNothingLeft(u);
      }
    }
  }
}
}  // namespace
