// Renders through the module on one thread: each of the four paths against the per-pixel
// functions called directly, and the render's failure paths.
#include <algorithm>
#include <string>
#include <vector>

#include "Support.h"

namespace {

using headless::CallResult;
using headless::Frame;
using headless::HostApp;
using headless::PixelKind;
using test::HostTest;

// Only the first characters of a log line count, so "iterate" matches both "iterate8" and
// "iterate16" lines. A line shorter than the prefix never matches, and an empty log gives false.
bool Logged(const headless::Host& host, const std::string& prefix) {
  const auto log = host.Log();
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  });
}

struct PathCase {
  HostApp app;
  PixelKind kind;
  const char* walk;  // the iterator the path uses, or null for the module's own loop
  // Goes to the input frame only; the output is made without padding.
  A_long input_padding;
  PF_RationalScale downsample;
  PF_RationalScale par;
};

// A row's index is also its pattern seed and its number in the trace, so a row inserted in the
// middle changes the input pixels of the rows after it.
const PathCase kPaths[] = {
    {HostApp::AfterEffects, PixelKind::ARGB8, "iterate8", 0, {1, 1}, {1, 1}},
    {HostApp::AfterEffects, PixelKind::ARGB16, "iterate16", 0, {1, 1}, {1, 1}},
    {HostApp::PremierePro, PixelKind::BGRA8, "iterate8", 0, {1, 1}, {1, 1}},
    {HostApp::PremierePro, PixelKind::BGRA32f, nullptr, 0, {1, 1}, {1, 1}},
    // Rows of different widths in and out, half resolution, non-square pixels.
    {HostApp::AfterEffects, PixelKind::ARGB8, "iterate8", 12, {1, 2}, {2, 1}},
    {HostApp::AfterEffects, PixelKind::ARGB16, "iterate16", 8, {1, 2}, {10, 11}},
    {HostApp::PremierePro, PixelKind::BGRA8, "iterate8", 4, {1, 2}, {2, 1}},
    {HostApp::PremierePro, PixelKind::BGRA32f, nullptr, 16, {1, 2}, {10, 11}},
};

class RenderTest : public HostTest {
 protected:
  // Counts start at zero for the render (global setup in Premiere Pro has its own).
  void Start(HostApp app) {
    // Replaces the host, so downsample, faults and removed suites from an earlier loop pass are
    // gone. The lines below act on the new host and must follow it.
    StartHost(app);
    host->SetThreadCount(1);
    host->Suites().ResetCounts();
    host->ClearLog();
  }
};

TEST_F(RenderTest, EachPathEqualsThePerPixelFunctions) {
  for (std::size_t i = 0; i < std::size(kPaths); ++i) {
    const PathCase& c = kPaths[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + headless::PixelKindName(c.kind));
    Start(c.app);
    host->SetDownsample(c.downsample, c.downsample);
    host->SetPixelAspect(c.par);
    Frame input(c.kind, 53, 37, c.input_padding), output(c.kind, 53, 37);
    test::FillPattern(input, static_cast<unsigned>(i));
    test::SetMixedGrade(*host, input);
    // Computed after the downsample, aspect and grade are set, because it reads them from the
    // host. A setting changed between here and Render would make the two frames differ.
    const Frame expected = test::ExpectedRender(*host, input, output);

    const CallResult r = host->Render(input, output);
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_TRUE(test::SameFrames(expected, output));
    if (c.walk) {
      // 37 is the height of the frames above; if one changes, the other must follow.
      EXPECT_TRUE(Logged(*host, std::string(c.walk) + " progress 0..37 whole"));
    } else {
      // The short prefix rules out both iterators at once.
      EXPECT_FALSE(Logged(*host, "iterate"));
    }
    // Checked in every pass because Start replaces the host, and TearDown sees only the last one.
    EXPECT_TRUE(host->Suites().Balanced()) << host->Suites().Describe();
  }
}

TEST_F(RenderTest, PremiereUnsupportedFormatReturns514AndLeavesOutputAlone) {
  // A reported foreign format, and an ARGB world, which Premiere Pro reports as no format.
  const struct {
    std::optional<PrPixelFormat> reported;
    PixelKind kind;
  } cases[] = {{PF_FOURCC('a', 'Y', 'U', 'V'), PixelKind::BGRA8}, {std::nullopt, PixelKind::ARGB8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(headless::PixelKindName(c.kind));
    Start(HostApp::PremierePro);
    // With no value here the host is not told to report a foreign format, so the second case rests
    // on the ARGB8 frame itself.
    host->faults().reported_format = c.reported;
    Frame input(c.kind, 9, 5), output(c.kind, 9, 5);
    test::FillPattern(input, 1);
    // Another seed makes the output differ from the input, so a module that copied its input
    // across before failing would be caught.
    test::FillPattern(output, 2);
    const Frame before = output;
    EXPECT_EQ(host->Render(input, output).err, PF_Err_UNRECOGNIZED_PARAM_TYPE);
    EXPECT_TRUE(output.SamePixels(before));
    // Balanced alone would also hold if the suite had never been acquired. One release shows that
    // the failure path took it and gave it back.
    EXPECT_EQ(host->Suites().CountsFor(kPFPixelFormatSuite, 1).released, 1);
    EXPECT_TRUE(host->Suites().Balanced()) << host->Suites().Describe();
  }
}

TEST_F(RenderTest, MissingSuitesReturn516AndLeaveOutputAlone) {
  const struct {
    HostApp app;
    PixelKind kind;
    const char* removed;
  } cases[] = {
      {HostApp::AfterEffects, PixelKind::ARGB8, kPFIterate8Suite},
      {HostApp::AfterEffects, PixelKind::ARGB16, kPFIterate16Suite},
      {HostApp::PremierePro, PixelKind::BGRA8, kPFIterate8Suite},
      {HostApp::PremierePro, PixelKind::BGRA8, kPFPixelFormatSuite},
      {HostApp::PremierePro, PixelKind::BGRA32f, kPFPixelFormatSuite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(headless::PixelKindName(c.kind)) + " without " + c.removed);
    Start(c.app);
    // Removed after Start, so that global and parameter setup still find every suite and only the
    // render meets the gap.
    host->Suites().Remove(c.removed, 1);
    Frame input(c.kind, 9, 5), output(c.kind, 9, 5);
    test::FillPattern(input, 3);
    const Frame before = output;
    const CallResult r = host->Render(input, output);
    EXPECT_EQ(r.err, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(output.SamePixels(before));
    EXPECT_TRUE(host->Suites().Balanced()) << host->Suites().Describe();
    // Wrapping one side in std::string compares the text; two plain char pointers would compare
    // addresses. In this case the format suite was already acquired when the iterate suite turned
    // out to be missing, so it has to be released on the way out.
    if (c.app == HostApp::PremierePro && c.removed == std::string(kPFIterate8Suite)) {
      EXPECT_EQ(host->Suites().CountsFor(kPFPixelFormatSuite, 1).released, 1);
    }
    if (c.removed == std::string(kPFPixelFormatSuite)) {
      // Masking with the flag keeps the check independent of any other output flags.
      EXPECT_EQ(r.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE,
                PF_OutFlag_DISPLAY_ERROR_MESSAGE);
      EXPECT_STREQ(r.out.return_msg, "Not able to acquire AEFX Suite.");
    }
  }
}

TEST_F(RenderTest, PremiereFormatLeftUnreportedRendersAsEightBitBgra) {
  Start(HostApp::PremierePro);
  host->faults().leave_format_untouched = true;
  Frame input(PixelKind::BGRA8, 11, 7), output(PixelKind::BGRA8, 11, 7);
  test::FillPattern(input, 4);
  test::SetMixedGrade(*host, input);
  // The expected frame follows the frame's own kind, BGRA8, so equality shows which format the
  // module falls back to.
  const Frame expected = test::ExpectedRender(*host, input, output);
  EXPECT_EQ(host->Render(input, output).err, PF_Err_NONE);
  EXPECT_TRUE(test::SameFrames(expected, output));
  EXPECT_TRUE(Logged(*host, "iterate8"));
}

TEST_F(RenderTest, PremiereFloatFrameWithEmptyExtentShadesNothing) {
  Start(HostApp::PremierePro);
  Frame input(PixelKind::BGRA32f, 6, 4), output(PixelKind::BGRA32f, 6, 4);
  test::FillPattern(input, 5);
  // The order is left, top, right, bottom: 6 wide but 2 - 2 = 0 rows high. The frame itself stays
  // 6 by 4, so a loop over its full height would write pixels and fail the test.
  output.world().extent_hint = {0, 2, 6, 2};
  const Frame before = output;
  EXPECT_EQ(host->Render(input, output).err, PF_Err_NONE);
  EXPECT_TRUE(output.SamePixels(before));
  EXPECT_EQ(host->Suites().CountsFor(kPFPixelFormatSuite, 1).released, 1);
}

TEST_F(RenderTest, PremiereFloatClampInputBlackRaisesNegativesEvenAtMixZero) {
  // Mix 0 returns the pixel as it entered the shading: what the loop's clamp made of it.
  struct Px {
    float blue, green, red, alpha;
  };
  const Px in[] = {{-0.5f, 0.25f, -1e-7f, -0.5f}, {2.0f, -3.0f, 0.0f, 1.5f}};
  for (bool clamp : {true, false}) {
    SCOPED_TRACE(clamp ? "clamp on" : "clamp off");
    Start(HostApp::PremierePro);
    host->SetValue(PARAM_MIX, 0);
    host->SetValue(PARAM_CLAMP_IN_BLACK, clamp);
    Frame input(PixelKind::BGRA32f, 2, 1), output(PixelKind::BGRA32f, 2, 1);
    input.Row<Px>(0)[0] = in[0];
    input.Row<Px>(0)[1] = in[1];
    ASSERT_EQ(host->Render(input, output).err, PF_Err_NONE);
    // Indexed by the bool, so the clamp-off row must stay first. With the clamp on, green -3
    // becomes 0 while blue 2 stays, since only the black side is clamped.
    const Px want[2][2] = {
        {{-0.5f, 0.25f, -1e-7f, -0.5f}, {2.0f, -3.0f, 0.0f, 1.5f}},  // clamp off
        {{0.0f, 0.25f, 0.0f, -0.5f}, {2.0f, 0.0f, 0.0f, 1.5f}},      // clamp on: alpha kept
    };
    // Copied for its kind and size only. Both pixels are overwritten below, so nothing of the
    // actual result is left in the expectation.
    Frame expected = output;
    expected.Row<Px>(0)[0] = want[clamp][0];
    expected.Row<Px>(0)[1] = want[clamp][1];
    EXPECT_TRUE(test::SameFrames(expected, output));
  }
}

}  // namespace
