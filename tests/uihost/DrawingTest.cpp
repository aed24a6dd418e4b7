// A draw event through the module's entry point: an error raised while drawing becomes the
// event's result, and nothing is left held. (What the drawing suites record and every way a
// pass fails through them are tested with the effect's functions called directly, in ui/.)
#include "UiHost.h"

using namespace headless;

namespace {

void ExpectNothingLeft(const UiHost& u) {
  const DrawingCounts c = u.drawing.counts();
  EXPECT_EQ(c.live, 0);
  EXPECT_EQ(c.paths_created + c.pens_created, c.objects_released);
  EXPECT_TRUE(u.host.Suites().Balanced()) << u.host.Suites().Describe();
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

TEST(Drawing, FailingDrawingObjectIsTheEventsError) {
  UiHost u;
  u.drawing.faults().FailAt(DrawCall::NewPath, 3, 0x55);
  const EventReport r = u.ui.Draw();
  EXPECT_EQ(r.err, 0x55);
  EXPECT_FALSE(r.handled);
  ExpectNothingLeft(u);
}
}  // namespace
