/*
 * Checks the conversions between layer and frame coordinates, and the rotation of a rectangle's
 * corners, in 16.16 fixed point. The recording host logs the names of its coordinate callbacks, so
 * the mapping tests can compare the order of calls as well as the resulting numbers. The rotation
 * tests compare exact integers, which pins down truncation, saturation and the order in which
 * corners are read and written. They also check how the ANSI suite is used, since it is requested
 * in After Effects and not in Premiere Pro.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "UiCall.h"
#include "utils/UI_methods.h"

using namespace headless;

namespace {
// One pixel in 16.16 fixed point. Whole pixels up to 32767 can be multiplied by it without leaving
// 32 bits.
constexpr PF_Fixed kOne = 65536;

TEST(Source2FramePoint, CompositionWindowMapsIntoTheCompositionFirst) {
  struct Case {
    PF_WindowType window;
    const char* calls;
  } const cases[] = {{PF_Window_LAYER, "source_to_frame "},
                     {PF_Window_COMP, "layer_to_comp source_to_frame "}};
  for (const Case& c : cases) {
    UiCall h;
    h.SetWindow(c.window);
    h.SetLayerAt(100, 50);
    h.SetZoom(2);
    PF_FixedPoint p = {10 * kOne, 20 * kOne};
    Source2FramePoint(&h.in_data(), &h.extra, &p);
    // The log holds one name and a trailing space per callback, so an extra, missing or swapped
    // call changes the string.
    EXPECT_EQ(h.Callbacks(), c.calls) << "window " << c.window;
    const double x = h.FrameX(10), y = h.FrameY(20);
    // A double holds any 32-bit integer exactly, so this comparison has no rounding of its own.
    EXPECT_EQ(p.x, x * kOne) << "window " << c.window;
    EXPECT_EQ(p.y, y * kOne) << "window " << c.window;
  }
}

TEST(Source2FrameRect, AllCornersReachTheCompositionBeforeAnyReachesTheFrame) {
  UiCall h;
  h.SetWindow(PF_Window_COMP);
  PF_FixedRect r = {0, 0, 10 * kOne, 20 * kOne};
  PF_FixedRectPoints c;
  Source2FrameRect(&h.in_data(), &h.extra, &r, &c);
  // Converting corner by corner would give the same points but alternate the two names, and this
  // string would not match.
  EXPECT_EQ(h.Callbacks(),
            "layer_to_comp layer_to_comp layer_to_comp layer_to_comp "
            "source_to_frame source_to_frame source_to_frame source_to_frame ");
}

TEST(Source2FrameRect, CornersAndRectangleWithIdentityAndZoom) {
  struct Case {
    double zoom;
    double pan_x, pan_y;
  } const cases[] = {{1, 0, 0}, {2, 3, -7}};
  for (const Case& k : cases) {
    UiCall h;
    h.SetZoom(k.zoom);
    h.SetPan(k.pan_x, k.pan_y);
    PF_FixedRect r = {0, 0, 10 * kOne, 20 * kOne};
    PF_FixedRectPoints c;
    // The rectangle is both input and output: it comes back holding the frame edges, while c
    // receives the four corners.
    Source2FrameRect(&h.in_data(), &h.extra, &r, &c);
    auto fx = [&](double x) { return static_cast<PF_Fixed>(h.FrameX(x) * kOne); };
    auto fy = [&](double y) { return static_cast<PF_Fixed>(h.FrameY(y) * kOne); };
    SCOPED_TRACE(testing::Message() << "zoom " << k.zoom);
    EXPECT_EQ(c.top_left.x, fx(0));
    EXPECT_EQ(c.top_left.y, fy(0));
    EXPECT_EQ(c.top_right.x, fx(10));
    EXPECT_EQ(c.top_right.y, fy(0));
    EXPECT_EQ(c.bottom_left.x, fx(0));
    EXPECT_EQ(c.bottom_left.y, fy(20));
    EXPECT_EQ(c.bottom_right.x, fx(10));
    EXPECT_EQ(c.bottom_right.y, fy(20));
    EXPECT_EQ(r.left, fx(0));
    EXPECT_EQ(r.top, fy(0));
    EXPECT_EQ(r.right, fx(10));
    EXPECT_EQ(r.bottom, fy(20));
  }
}

TEST(Source2FrameRect, LeftAndRightLoseLowBitsThroughSinglePrecision) {
  UiCall h;
  // 300.5 pixels + 1/65536: 19693601 needs 25 bits, so a float keeps it only to 2 units.
  PF_FixedRect r = {19693601, 19693601, 19693603, 19693603};
  PF_FixedRectPoints c;
  Source2FrameRect(&h.in_data(), &h.extra, &r, &c);
  // Between 2^24 and 2^25 a float steps by 2, so an odd value is a tie that goes to the even
  // significand: 19693601 drops to 19693600, while 19693603 rises to 19693604.
  EXPECT_EQ(c.top_left.x, 19693600);   // to even
  EXPECT_EQ(c.top_right.x, 19693604);  // to even
  EXPECT_EQ(c.top_left.y, 19693601);   // vertical edges are not narrowed
  EXPECT_EQ(c.bottom_right.y, 19693603);
}

TEST(FrameToLayer, CallbacksInOrderAndRoundingDown) {
  struct Case {
    FrameToLayerFunc fn;
    PF_WindowType window;
    const char* calls;
  } const cases[] = {{CompFrame2Layer, PF_Window_COMP, "frame_to_source comp_to_layer "},
                     {LayerFrame2Layer, PF_Window_LAYER, "frame_to_source "}};
  for (const Case& c : cases) {
    UiCall h;
    h.SetWindow(c.window);
    h.SetZoom(2);  // frame pixel -1 is layer pixel -0.5
    PF_Point p = {-1, 5};
    PF_FixedPoint f;
    // Sharing the object requires both input coordinates to be read before the output is written.
    c.fn(&h.in_data(), &h.extra, &p, &p, &f);  // in and out the same object
    EXPECT_EQ(h.Callbacks(), c.calls);
    // -0.5 * 65536 = -32768. Truncating it to a pixel would give 0, so the expected -1 tells
    // rounding down from truncation.
    EXPECT_EQ(f.x, -32768);
    EXPECT_EQ(p.h, -1) << "-0.5 pixel rounds down";
    EXPECT_EQ(f.y, 163840);  // 2.5
    EXPECT_EQ(p.v, 2);
  }
}

TEST(FrameToLayer, FarPointerIsHeldAtTheEdgeOfTheRange) {
  UiCall h;
  PF_Point in = {INT_MAX, INT_MIN}, out;
  PF_FixedPoint f;
  LayerFrame2Layer(&h.in_data(), &h.extra, &in, &out, &f);
  // The pointer is limited to whole pixels before scaling: the top is 32767 * 65536, not INT_MAX,
  // and the bottom is -32768 * 65536, which is exactly INT_MIN.
  EXPECT_EQ(f.x, 32767 * kOne);
  EXPECT_EQ(f.y, INT_MIN);
  EXPECT_EQ(out.h, 32767);
  EXPECT_EQ(out.v, -32768);
}

// A square of 10 pixels with corners in field order: top left, top right, bottom left, bottom
// right. This is not the clockwise order of an outline.
PF_FixedRectPoints Square10() {
  return {{0, 0}, {10 * kOne, 0}, {0, 10 * kOne}, {10 * kOne, 10 * kOne}};
}

TEST(RotateFixedRect, ZeroLeavesCornersAlone) {
  for (bool premiere : {false, true}) {
    UiCall h;
    h.SetPremiere(premiere);
    PF_FixedRectPoints c = Square10();
    // The centre is away from the corners, so a subtraction and addition that lost even one unit
    // would show in the byte comparison.
    RotateFixedRect(&h.in_data(), &c, {3 * kOne, 4 * kOne}, 0.0f);
    const PF_FixedRectPoints e = Square10();
    EXPECT_EQ(0, std::memcmp(&c, &e, sizeof c)) << "premiere " << premiere;
  }
}

TEST(RotateFixedRect, QuarterTurnIsClockwiseAndTruncated) {
  for (bool premiere : {false, true}) {
    UiCall h;
    h.SetPremiere(premiere);
    PF_FixedRectPoints c = {{655360, 0}, {0, 655360}, {-655360, 0}, {0, 0}};
    RotateFixedRect(&h.in_data(), &c, {0, 0}, static_cast<float>(M_PI / 2));
    SCOPED_TRACE(premiere ? "Premiere Pro" : "After Effects");
    // (10, 0) turns to (0, 10) on a y-down screen; sin of the float angle is just below 1.
    EXPECT_EQ(c.top_left.x, 0);
    EXPECT_EQ(c.top_left.y, 655359);
    EXPECT_EQ(c.top_right.x, -655359);  // (0, 10) -> (-10, 0)
    EXPECT_EQ(c.top_right.y, 0);
    EXPECT_EQ(c.bottom_left.x, 0);  // (-10, 0) -> (0, -10)
    EXPECT_EQ(c.bottom_left.y, -655359);
    // One request serves all four corners, and Premiere Pro makes none.
    EXPECT_EQ(h.AnsiRequests(), premiere ? 0 : 1);
    EXPECT_TRUE(h.SuitesBalanced());
  }
}

TEST(RotateFixedRect, EachCornerTurnsFromItsOwnUnrotatedValue) {
  // A 30-degree turn about (5, 5) written independently: rotation by a matrix on offsets.
  UiCall h;
  // Both sides must use the angle as rounded to float. Taking the cosine of the double M_PI / 6
  // could move a truncated result by one unit.
  const float angle = static_cast<float>(M_PI / 6);
  PF_FixedRectPoints c = Square10();
  const PF_FixedPoint o = {5 * kOne, 5 * kOne};
  RotateFixedRect(&h.in_data(), &c, o, angle);
  const double cs = std::cos(double{angle}), sn = std::sin(double{angle});
  const PF_FixedPoint* got[] = {&c.top_left, &c.top_right, &c.bottom_left, &c.bottom_right};
  const double src[4][2] = {{0, 0}, {10, 0}, {0, 10}, {10, 10}};
  for (int i = 0; i < 4; ++i) {
    const double dx = (src[i][0] - 5) * kOne, dy = (src[i][1] - 5) * kOne;
    // For corner 0 the offsets are -5 and -5, giving x = 5 - 4.33 + 2.5 = 3.17 pixels and y = 5 -
    // 2.5 - 4.33 = -1.83. Both lines use the unrotated offsets; writing x back before computing y
    // would spoil y.
    EXPECT_EQ(got[i]->x, std::trunc(o.x + dx * cs - dy * sn)) << "corner " << i;
    EXPECT_EQ(got[i]->y, std::trunc(o.y + dx * sn + dy * cs)) << "corner " << i;
  }
}

TEST(RotateFixedRect, NonSquarePixelsTurnInSquarePixels) {
  // (10, 0) on 2:1 pixels is 20 square pixels right; a quarter turn takes it 20 rows down.
  UiCall h;
  PF_FixedRectPoints c = {{655360, 0}, {0, 655360}, {0, 0}, {0, 0}};
  RotateFixedRect(&h.in_data(), &c, {0, 0}, static_cast<float>(M_PI / 2), 2.0f);
  EXPECT_EQ(c.top_left.x, 0);
  EXPECT_EQ(c.top_left.y, 1310719);
  EXPECT_EQ(c.top_right.x, -327679);  // 10 rows down: 10 square pixels left, 5 layer pixels
  EXPECT_EQ(c.top_right.y, 0);

  // At angle 0 for any aspect, at aspect 1 for any angle, and for an aspect that is not a
  // positive number, the result is the plain turn's, bit for bit.
  const struct {
    float angle, par;
  } same[] = {{0, 2},
              {0, 0.5f},
              {0, 1e-30f},
              {0, 3e38f},
              {0.3f, 1},
              {2.5f, 1},
              {-1.0f, 1},
              {0.7f, 0},
              {0.7f, -2},
              {0.7f, std::nanf("")},
              {0.7f, std::numeric_limits<float>::infinity()}};
  const PF_FixedRectPoints src = {
      {123456789, -98765}, {-2000000000, 2000000000}, {7, -7}, {INT_MAX, INT_MIN}};
  for (const auto& k : same) {
    PF_FixedRectPoints plain = src, turned = src;
    const PF_FixedPoint o = {31 * kOne + 5, -17 * kOne};
    RotateFixedRect(&h.in_data(), &plain, o, k.angle);
    RotateFixedRect(&h.in_data(), &turned, o, k.angle, k.par);
    EXPECT_EQ(0, std::memcmp(&plain, &turned, sizeof plain))
        << "angle " << k.angle << " par " << k.par;
  }
}

TEST(RotateFixedRect, MissingAnsiSuiteThrowsBeforeAnyCornerChanges) {
  UiCall h;
  h.Withhold(kPFANSISuite);
  PF_FixedRectPoints c = Square10();
  try {
    RotateFixedRect(&h.in_data(), &c, {0, 0}, 1.0f);
    // Reached only when the call returns normally, which would otherwise let the test pass without
    // checking the error.
    ADD_FAILURE() << "no error";
  } catch (PF_Err e) {
    EXPECT_EQ(e, PF_Err_BAD_CALLBACK_PARAM);
  }
  const PF_FixedRectPoints e = Square10();
  // The suite must be obtained before the first corner is written, or a failure would leave the
  // rectangle partly turned.
  EXPECT_EQ(0, std::memcmp(&c, &e, sizeof c));
  EXPECT_TRUE(h.SuitesBalanced());
}

TEST(RotateFixedRect, FarApartPointsSaturateInsteadOfWrapping) {
  UiCall h;
  PF_FixedRectPoints c = {{INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {0, 0}};
  // INT_MAX - INT_MIN is 4294967295, so the offsets from the centre do not fit in 32 bits and must
  // be formed in a wider type.
  RotateFixedRect(&h.in_data(), &c, {INT_MIN, INT_MAX}, 3.0f);
  RotateFixedRect(&h.in_data(), &c, {INT_MAX, INT_MIN}, 0.5f);
  // A half turn about 0 of the most negative x has no 32-bit result: it is held at the top.
  PF_FixedRectPoints d = {{INT_MIN, 0}, {0, 0}, {0, 0}, {0, 0}};
  RotateFixedRect(&h.in_data(), &d, {0, 0}, static_cast<float>(M_PI));
  EXPECT_EQ(d.top_left.x, INT_MAX);
}
}  // namespace
