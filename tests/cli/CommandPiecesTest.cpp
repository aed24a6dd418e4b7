// Pieces of the command called directly: key suggestions, the pixel aspect ratio read from a
// file, the progress line and a sequence's last line.
#include <gtest/gtest.h>

#include "cli/module/Module.h"
#include "cli/module/Keys.h"
#include "cli/commands/Options.h"
#include "cli/render/Runner.h"

namespace ovalith {
namespace {

// A suggestion only for a slip of the keyboard, never a far-fetched key.
TEST(CommandPieces, SuggestsOnlyCloseKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"widht", "width"},
      {"feathr", "feather"},
      {"outgain", "out_gain"},
      {"out_gian", "out_gain"},
      {"PARAM_OUT_GAIN", "out_gain"},
      {"Falloff", "falloff"},
      {"in_red_gian", "in_red_gain"},
      {"banana", ""},
      {"xyz", ""},
      {"brightness", ""},
      {"", ""},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(NearestKey(typed), expected) << typed;
  EXPECT_EQ(UnknownKeyText("banana"), "unknown key 'banana' ('ovalith info' lists every key)");
}

TEST(CommandPieces, SaysWhatIsWrongWithAValue) {
  struct Case {
    const char* assignment;
    const char* message;
  };
  const Case cases[] = {
      {"out_gain=abc", "--set: out_gain=abc is not a number: out_gain takes 0 to 10"},
      {"out_gain=11", "--set: out_gain=11 is out of range: out_gain takes 0 to 10"},
      {"mix=nan", "--set: mix=nan is not a number: mix takes 0 to 1"},
  };
  LoadModule(OVALITH_MODULE_PATH);  // the key table comes from the module
  for (const Case& c : cases) {
    Settings s = Settings::Defaults();
    try {
      ApplyAssignment(s, c.assignment);
      ADD_FAILURE() << c.assignment << " was taken";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A file's ratio becomes the fraction a host would hold; --par wins over it.
TEST(CommandPieces, PixelAspectFromTheFile) {
  struct Case {
    double file;
    A_long num;
    A_u_long den;
  };
  const Case cases[] = {{1, 1, 1},          {2, 2, 1},         {0.9, 9, 10},
                        {1.0925, 437, 400}, {4.0 / 3.0, 4, 3}, {0, 1, 1}};
  for (const Case& c : cases) {
    ImageInfo info;
    info.pixelAspect = c.file;
    const PF_RationalScale par = ChoosePar("", &info);
    EXPECT_EQ(par.num, c.num) << c.file;
    EXPECT_EQ(par.den, c.den) << c.file;
  }
  ImageInfo wide;
  wide.pixelAspect = 2;
  EXPECT_EQ(ChoosePar("3/2", &wide).num, 3);
  EXPECT_EQ(ChoosePar("", nullptr).num, 1);
}

TEST(CommandPieces, ProgressLine) {
  struct Case {
    std::uint64_t done, skipped, total;
    double elapsed;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, 10, 0.0, "[------------------------------] 0/10 frames  -- fps  --:-- left"},
      {5, 0, 10, 2.0, "[###############---------------] 5/10 frames  2.50 fps  0:02 left"},
      {4, 2, 10, 1.0,
       "[############------------------] 4/10 frames (2 skipped)  2.00 fps  0:03 left"},
      {100, 0, 1000, 4.0, "[###---------------------------] 100/1000 frames  25.0 fps  0:36 left"},
      {1, 0, 100000, 2.0,
       "[------------------------------] 1/100000 frames  0.50 fps  55:33:18 left"},
      {10, 0, 10, 3.0, "[##############################] 10/10 frames  3.33 fps  0:00 left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressLine(c.done, c.skipped, c.total, c.elapsed), c.line);
}

// A sequence's last line, in the form of a clip's; the rate counts only frames rendered.
TEST(CommandPieces, SequenceSummary) {
  struct Case {
    std::uint64_t total, rendered, skipped, failed;
    double elapsed;
    const char* line;
  };
  const Case cases[] = {
      {24, 24, 0, 0, 3.1, "24 frames in 3.10 s (7.7 fps)"},
      {100, 40, 60, 0, 3.2,
       "100 frames: 40 rendered, 60 skipped (up to date), in 3.20 s (12.5 fps)"},
      {5, 4, 0, 1, 0.5, "5 frames: 4 rendered, 1 failed, in 0.50 s (8.0 fps)"},
      {10, 5, 3, 2, 1.0,
       "10 frames: 5 rendered, 3 skipped (up to date), 2 failed, in 1.00 s (5.0 fps)"},
      {3, 0, 3, 0, 0.004, "3 frames: 0 rendered, 3 skipped (up to date), in 0.00 s"},
      {2, 0, 0, 2, 0.1, "2 frames: 0 rendered, 2 failed, in 0.10 s"},
      {2, 2, 0, 0, 0.0, "2 frames in 0.00 s (0.0 fps)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SequenceSummary(c.total, c.rendered, c.skipped, c.failed, c.elapsed), c.line);
}

}  // namespace
}  // namespace ovalith
