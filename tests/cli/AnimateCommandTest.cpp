// `ovalith render` with keys on frames, as a user runs it: every frame of a 50-frame image
// sequence and of a 50-frame FFV1 clip rendered with keys equals that frame rendered with its
// values worked out here and set by hand, bit for bit; one relative look on a 1080p and a 4K
// frame of one photograph; `drag --frame` keying the frame it drags on; and bad keys refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Support.h"
#include "cli/image/Images.h"
#include "cli/module/Module.h"

namespace {

namespace fs = std::filesystem;
using clitest::CliTest;
using clitest::Describe;
using clitest::Result;

const ovalith::LoadedModule& Module() {
  static const ovalith::LoadedModule module = ovalith::LoadModule(OVALITH_MODULE_PATH);
  return module;
}

// Frames of FFmpeg's moving test pattern, 192x108, as PNG files or an FFV1 clip (RGB, so that
// nothing is lost on the way in or out).
void MakeFrames(const fs::path& dir, const std::vector<std::string>& output) {
  std::vector<std::string> args = {
      "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-frames:v", "50"};
  args.insert(args.end(), output.begin(), output.end());
  const Result r = clitest::RunProgram(FFMPEG, args, dir);
  ASSERT_EQ(r.code, 0) << Describe(r);
}

// The frames of CLIP as PNG files NAME.0000.png ... (0-based, as the clip counts them).
void Decode(const fs::path& dir, const std::string& clip, const std::string& name) {
  const Result r = clitest::RunProgram(
      FFMPEG,
      {"-v", "error", "-i", clip, "-pix_fmt", "rgb24", "-start_number", "0", name + ".%04d.png"},
      dir);
  ASSERT_EQ(r.code, 0) << Describe(r);
}

double Lerp(double a, double b, double u) { return a + (b - a) * u; }
double Ease(double u) { return u * u * (3 - 2 * u); }

// The values the keys of kKeys give frame F (frames counted from FIRST), worked out by hand:
// width 40 -> 120 linear over 0..19, eased to 80 over 19..34, held to 41, linear to 100 at 49;
// the origin from 20%,30% to 80%,70% of the 192x108 layer over 0..49.
ovalith::Settings ByHand(long long f) {
  ovalith::Settings s = Module().keys.Defaults();
  double width = 100;
  if (f <= 19)
    width = Lerp(40, 120, static_cast<double>(f) / 19);
  else if (f <= 34)
    width = Lerp(120, 80, Ease(static_cast<double>(f - 19) / 15));
  else if (f < 41)
    width = 80;
  else
    width = Lerp(60, 100, static_cast<double>(f - 41) / 8);
  const double u = static_cast<double>(f) / 49;
  s.value[PARAM_WIDTH] = width;
  s.value[PARAM_HEIGHT] = 60.0 * 108 / 100;
  s.value[PARAM_FEATHER] = 12;
  s.value[PARAM_OUT_GAIN] = 0.3;
  s.origin = {Lerp(20.0 * 192 / 100, 80.0 * 192 / 100, u),
              Lerp(30.0 * 108 / 100, 70.0 * 108 / 100, u)};
  return s;
}

// The same keys on the command line, frames from FIRST (a sequence's numbers) or from 0 in
// a clip, where some are given as times at 25 frames per second.
std::vector<std::string> KeyArgs(long long first, bool times) {
  const auto at = [first](long long f) { return std::to_string(first + f); };
  return {"--set", "width@" + at(0) + "=40",
          "--set", "width@" + at(19) + "=120:smooth",
          "--set", "width@" + at(34) + "=80:hold",
          "--set", "width@" + std::string(times ? "00:00:01:16" : at(41)) + "=60",
          "--set", "width@" + at(49) + "=100",
          "--set", "origin@" + std::string(times ? "0s" : at(0)) + "=20%,30%",
          "--set", "origin@" + std::string(times ? "1.96s" : at(49)) + "=80%,70%",
          "--set", "height=60%",
          "--set", "feather=12",
          "--set", "out_gain=0.3"};
}

// FRAME (an input file) rendered in this process with S, as the command renders an 8-bit file,
// against the command's output OUT, red, green and blue of every pixel.
void ExpectSameAsByHand(const fs::path& in, const fs::path& out, const ovalith::Settings& s,
                        long long frame) {
  const ovalith::Image input = ovalith::ReadImage(in.string(), ovalith::Depth::U8);
  ovalith::RenderSetup setup;
  setup.fullWidth = input.width;
  setup.fullHeight = input.height;
  auto host = ovalith::NewHost(Module(), setup.app);
  const ovalith::Image want =
      ovalith::RenderImage(*host, Module().keys, input, s, setup, "by hand");
  const ovalith::Image got = ovalith::ReadImage(out.string(), ovalith::Depth::U8);
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (size_t i = 0; i < want.bytes.size(); ++i) {
    if (i % 4 == 3 || got.bytes[i] == want.bytes[i]) continue;
    const size_t p = i / 4;
    FAIL() << "frame " << frame << " pixel " << p % want.width << "," << p / want.width
           << " channel " << i % 4 << ": keyed " << int(got.bytes[i]) << ", by hand "
           << int(want.bytes[i]) << " (width " << s.value[PARAM_WIDTH] << ")";
  }
}

class AnimateTest : public CliTest {};

TEST_F(AnimateTest, SequenceFramesEqualTheirValuesSetByHand) {
  MakeFrames(dir_, {"-start_number", "1001", "src.%04d.png"});
  std::vector<std::string> args = {"render", "src.####.png", "out.####.png", "--frames",
                                   "1001-1050"};
  for (const std::string& a : KeyArgs(1001, false)) args.push_back(a);
  const Result r = Ovalith(args);
  ASSERT_EQ(r.code, 0) << Describe(r);
  for (long long f = 0; f < 50; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, ".%04lld.png", 1001 + f);
    ExpectSameAsByHand(Path(std::string("src") + name), Path(std::string("out") + name), ByHand(f),
                       1001 + f);
  }
}

TEST_F(AnimateTest, ClipFramesEqualTheirValuesSetByHand) {
  MakeFrames(dir_, {"-c:v", "ffv1", "-pix_fmt", "bgr0", "clip.mkv"});
  std::vector<std::string> args = {"render", "clip.mkv", "out.mkv"};
  for (const std::string& a : KeyArgs(0, true)) args.push_back(a);
  const Result r = Ovalith(args);
  ASSERT_EQ(r.code, 0) << Describe(r);
  Decode(dir_, "clip.mkv", "in");
  Decode(dir_, "out.mkv", "out");
  for (long long f = 0; f < 50; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, ".%04lld.png", f);
    ExpectSameAsByHand(Path(std::string("in") + name), Path(std::string("out") + name), ByHand(f),
                       f);
  }
}

TEST_F(AnimateTest, RelativeLookIsTheSameOnA1080pAndA4KFrame) {
  const fs::path photo = "/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg";
  if (!fs::exists(photo)) {
    if (std::getenv("CI")) FAIL() << "no " << photo << ": CI installs Debian's mate-backgrounds";
    GTEST_SKIP() << "no " << photo;
  }
  // The 1080p frame is the 4K one reduced by the same 2x2 mean the comparison uses, so that only
  // the render differs. The photograph itself is the 4K frame (read here as the command reads
  // it, through OpenImageIO).
  const auto uhd = clitest::Read<float>(photo);
  ASSERT_EQ(uhd.width, 3840);
  const auto Reduce = [](const clitest::Pixels<float>& p) {
    std::vector<float> out(static_cast<size_t>(p.width / 2) * (p.height / 2) * p.channels);
    for (int y = 0; y < p.height / 2; ++y)
      for (int x = 0; x < p.width / 2; ++x)
        for (int c = 0; c < p.channels; ++c)
          out[(static_cast<size_t>(y) * (p.width / 2) + x) * p.channels + c] =
              (p.at(2 * x, 2 * y, c) + p.at(2 * x + 1, 2 * y, c) + p.at(2 * x, 2 * y + 1, c) +
               p.at(2 * x + 1, 2 * y + 1, c)) /
              4;
    return out;
  };
  clitest::Write(Path("hd.png"), 1920, 1080, uhd.channels, Reduce(uhd), OIIO::TypeDesc::UINT8);
  // Gains below 1 inside and out: nothing clips, so a mean of the 4K pixels and the render of
  // their mean can agree.
  const std::vector<std::string> look = {
      "--set",      "origin=50%,40%", "--set",         "width=60%", "--set",
      "height=55%", "--set",          "feather=8%",    "--set",     "out_gain=0.35",
      "--set",      "in_gain=0.9",    "--compression", "none"};
  for (const auto& [in, out] : {std::pair<std::string, std::string>{"hd.png", "hd.out.tif"},
                                {photo.string(), "uhd.out.tif"}}) {
    std::vector<std::string> args = {"render", in, out};
    args.insert(args.end(), look.begin(), look.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << Describe(r);
  }
  const auto hd = clitest::Read<float>(Path("hd.out.tif"));
  const std::vector<float> reduced = Reduce(clitest::Read<float>(Path("uhd.out.tif")));
  ASSERT_EQ(hd.data.size(), reduced.size());
  // In 8-bit levels: the window and its feather fall on the same places of the picture, so
  // the two differ only by rounding (the 1080p input and both outputs are whole levels) and
  // where a 2x2 block straddles a changing weight (the mean of products against the product
  // of means). Measured: mean 0.29, largest 1.5 levels.
  double sum = 0, most = 0;
  for (size_t i = 0; i < reduced.size(); ++i) {
    const double d = std::fabs(reduced[i] - hd.data[i]) * 255;
    sum += d;
    most = std::max(most, d);
  }
  const double mean = sum / static_cast<double>(reduced.size());
  std::printf("4K reduced against 1080p: mean %.3f, largest %.2f of 255\n", mean, most);
  EXPECT_LT(mean, 0.75);
  EXPECT_LT(most, 3.0);
}

TEST_F(AnimateTest, DragOnAFrameKeysThatFrame) {
  const Result r = Ovalith({"drag", "--size", "1920x1080", "--set", "width@0=800", "--set",
                            "width@100=1200", "--frame", "50", "--at", "1460,1080", "--to",
                            "1560,1080", "--save-preset", "look.json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("width@50=1200\n"), std::string::npos) << r.out;
  // The height was not keyed: it simply has the value the drag left.
  EXPECT_NE(r.out.find("height=1080\n"), std::string::npos) << r.out;
  const Result back = Ovalith({"drag", "--size", "1920x1080", "--preset", "look.json", "--frame",
                               "75", "--at", "10,10", "--to", "10,10"});
  ASSERT_EQ(back.code, 0) << Describe(back);
  std::FILE* f = std::fopen(Path("look.json").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_NE(
      std::string(buf).find("{\"frame\": 50, \"value\": 1200.0, \"interpolation\": \"linear\"}"),
      std::string::npos)
      << buf;
}

TEST_F(AnimateTest, BadKeysAreUsageErrorsThatSayWhy) {
  MakeFrames(dir_, {"-c:v", "ffv1", "-pix_fmt", "bgr0", "clip.mkv"});
  struct Row {
    const char* set;
    const char* mention;
  };
  const Row rows[] = {
      {"width@1x=400", "'1x' is not a frame"},
      {"width@10=400:fast", "unknown interpolation 'fast'"},
      {"width@3s=400", "lies beyond the end of 'clip.mkv'"},
      {"angle=10%", "a percentage of the layer is for origin, width, height and feather"},
      {"in_gain@3=50%", "a percentage of the layer is for"},
      {"falloff@10=gaussian:smooth", "falloff is a popup"},
  };
  for (const Row& row : rows) {
    const Result r = Ovalith({"render", "clip.mkv", "out.mkv", "--set", row.set});
    EXPECT_EQ(r.code, 2) << row.set << ": " << Describe(r);
    EXPECT_NE(r.err.find(row.mention), std::string::npos) << row.set << ": " << r.err;
    EXPECT_FALSE(fs::exists(Path("out.mkv"))) << row.set;
  }
}

}  // namespace
