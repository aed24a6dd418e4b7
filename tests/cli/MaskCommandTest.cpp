// `ovalith mask`: the window's inside weight, made by the module, against renders of the same
// window.
#include <gtest/gtest.h>

#include <cmath>

#include "Support.h"

namespace clitest {
namespace {

using OIIO::TypeDesc;

const std::vector<std::string> kWindow = {"--set", "width=40",         "--set", "height=20",
                                          "--set", "feather=12",       "--set", "angle=20",
                                          "--set", "falloff=quadratic"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A float frame rendered with the inside untouched and the outside gain g (Legacy, gamma 1)
// is, pixel by pixel, c * (w + g * (1 - w)) with the mask's w: the grade blends the gains by
// the same weight the mask holds.
TEST_F(CliTest, MaskIsTheWeightTheGradeBlendsBy) {
  const int w = 64, h = 48;
  std::vector<float> px(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = 0.05f + static_cast<float>(i % 89) / 100.0f;
  Write(Path("in.exr"), w, h, 3, px);
  const float g = 0.25f;
  const Result shaded = Ovalith(With(
      {"render", "in.exr", "shaded.exr", "--set", "color_model=legacy", "--set", "out_gain=0.25"},
      kWindow));
  ASSERT_EQ(shaded.code, 0) << Describe(shaded);
  // Grading values given to mask are ignored: only the window counts.
  const Result mask = Ovalith(
      With({"mask", "in.exr", "mask.exr", "--set", "out_gain=3", "--preset", "vignette"}, kWindow));
  ASSERT_EQ(mask.code, 0) << Describe(mask);

  const auto m = Read<float>(Path("mask.exr"));
  const auto out = Read<float>(Path("shaded.exr"));
  ASSERT_EQ(m.channels, 1);
  ASSERT_EQ(m.width, w);
  EXPECT_EQ(m.fileType, TypeDesc::FLOAT);
  EXPECT_EQ(m.at(32, 24, 0), 1.0f) << "centre";
  EXPECT_EQ(m.at(0, 0, 0), 0.0f) << "corner";
  int band = 0, misses = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float weight = m.at(x, y, 0);
      band += weight > 0 && weight < 1;
      for (int c = 0; c < 3; ++c) {
        const float in = px[(static_cast<size_t>(y) * w + x) * 3 + c];
        const float expected = in * (weight + g * (1 - weight));
        if (std::fabs(out.at(x, y, c) - expected) > 1e-5f && ++misses <= 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": weight " << weight
                        << ", rendered " << out.at(x, y, c) << ", expected " << expected;
      }
    }
  EXPECT_GT(band, 50) << "the feather band holds weights between 0 and 1";
}

// Every depth writes one channel of its own type, 1 inside and 0 outside; --as-alpha puts the
// weight into the alpha of the input's colour.
TEST_F(CliTest, MaskDepthsAndAlpha) {
  std::vector<unsigned char> px(64 * 48 * 3);
  for (size_t i = 0; i < px.size(); i += 3) px[i] = 201, px[i + 1] = 102, px[i + 2] = 50;
  Write(Path("in.png"), 64, 48, 3, px);
  struct Row {
    std::vector<std::string> args;
    const char* out;
    TypeDesc type;
    int channels;
  };
  const Row rows[] = {
      {{"mask", "--size", "64x48", "m8.png", "--depth", "8"}, "m8.png", TypeDesc::UINT8, 1},
      {{"mask", "--size", "64x48", "m16.png"}, "m16.png", TypeDesc::UINT16, 1},
      {{"mask", "--size", "64x48", "m16.tif", "--depth", "16"}, "m16.tif", TypeDesc::UINT16, 1},
      {{"mask", "in.png", "mf.exr"}, "mf.exr", TypeDesc::FLOAT, 1},
      {{"mask", "in.png", "alpha.png", "--as-alpha", "--depth", "8"},
       "alpha.png",
       TypeDesc::UINT8,
       4},
  };
  for (const Row& row : rows) {
    const Result r = Ovalith(With(row.args, kWindow));
    ASSERT_EQ(r.code, 0) << row.out << "\n" << Describe(r);
    const auto m = Read<float>(Path(row.out));
    EXPECT_EQ(m.fileType, row.type) << row.out;
    ASSERT_EQ(m.channels, row.channels) << row.out;
    const int a = row.channels - 1;
    EXPECT_EQ(m.at(32, 24, a), 1.0f) << row.out << " centre";
    EXPECT_EQ(m.at(0, 0, a), 0.0f) << row.out << " corner";
  }
  const auto alpha = Read<unsigned char>(Path("alpha.png"));
  EXPECT_EQ(alpha.at(0, 0, 0), 201) << "colour kept where the alpha is 0";
  EXPECT_EQ(alpha.at(32, 24, 1), 102);

  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"mask", "in.png", "x.png", "--depth", "32f"},
                                             {"mask", "in.png", "--size", "8x8", "x.png"},
                                             {"mask", "--size", "8x8"}}) {
    const Result r = Ovalith(bad);
    EXPECT_EQ(r.code, 2) << Describe(r);
  }
}

// A matte for each frame of a range is, frame by frame, the matte of that one frame: the keys
// move the window between them. OUT must then be a frame pattern, and --frame goes without it.
TEST_F(CliTest, MaskOfARangeIsTheMatteOfEachFrame) {
  const std::vector<std::string> keys = {"--set",      "width@0=10", "--set",
                                         "width@2=40", "--set",      "feather=6"};
  ASSERT_EQ(Ovalith(With({"mask", "--size", "32x24", "m.####.png", "--frames", "0-2"}, keys)).code,
            0);
  for (int f = 0; f <= 2; ++f) {
    SCOPED_TRACE(f);
    const std::string one = "one." + std::to_string(f) + ".png";
    ASSERT_EQ(
        Ovalith(With({"mask", "--size", "32x24", one, "--frame", std::to_string(f)}, keys)).code,
        0);
    EXPECT_EQ(Slurp(Path("m.000" + std::to_string(f) + ".png")), Slurp(Path(one)));
  }
  EXPECT_NE(Slurp(Path("m.0000.png")), Slurp(Path("m.0002.png")));
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"mask", "--size", "8x8", "x.png", "--frames", "0-2"},
           {"mask", "--size", "8x8", "x.####.png", "--frames", "0-2", "--frame", "1"}}) {
    const Result r = Ovalith(bad);
    EXPECT_EQ(r.code, 2) << Describe(r);
  }
}

}  // namespace
}  // namespace clitest
