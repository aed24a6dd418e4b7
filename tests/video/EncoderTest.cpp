// Clips written with each container's default encoder and with the intermediate and delivery
// encoders editors exchange: each writes, reads back as what was asked, and its first frame is
// close to the same render written without loss. Encoder options that cannot apply are refused
// before anything is written, saying what would do; converted clips carry their space's tags.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VideoSupport.h"

namespace clitest {
namespace {

class EncoderTest : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    // 720p at 24 fps, one of the sizes and rates DNxHD has profiles for.
    Ffmpeg(
        "-f lavfi -i testsrc2=size=1280x720:rate=24:duration=0.25 -c:v prores_ks -profile:v hq "
        "-pix_fmt yuv422p10le -color_primaries bt709 -color_trc bt709 -colorspace bt709 src.mov");
    const Result r = Ovalith({"render", "src.mov", "ref.mkv", "--preset", kVignette, "--depth", "8",
                              "--pix-fmt", "yuv444p"});
    ASSERT_EQ(r.code, 0) << Describe(r);
  }
  // PSNR of the first frame's luma in FILE against the lossless render's, in dB (1000 where
  // identical): the chroma layouts of the rows differ, and their loss is not the encoder's.
  double FirstFramePsnr(const std::string& file) const {
    const std::vector<std::uint16_t> a = Luma(file), b = Luma("ref.mkv");
    if (a.empty() || a.size() != b.size()) return -1;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    const double psnr = sum == 0 ? 1000 : 10 * std::log10(65535.0 * 65535.0 * a.size() / sum);
    std::printf("%s: luma PSNR %.1f dB\n", file.c_str(), psnr);
    return psnr;
  }
  std::vector<std::uint16_t> Luma(const std::string& file) const {
    Ffmpeg("-i '" + file +
           "' -frames:v 1 -vf format=yuv444p16le,extractplanes=y -f rawvideo luma.raw");
    std::ifstream in(Path("luma.raw"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
  }
};

struct Written {
  std::string out;
  std::vector<std::string> args;
  std::string codec;    // as ffprobe names it
  std::string profile;  // ffprobe's, where it matters
  std::string says;     // the setting the command prints
  double minPsnr;
};

TEST_F(EncoderTest, EachContainerAndEncoderWritesAndReadsBack) {
  const std::vector<Written> rows = {
      {"default.mov", {}, "prores", "HQ", "ProRes 422 HQ", 45},
      {"proxy.mov", {"--codec", "prores", "--profile", "proxy"}, "prores", "Proxy", "Proxy", 35},
      {"4444.mov", {"--codec", "prores", "--profile", "4444"}, "prores", "4444", "4:4:4", 45},
      {"dnxhr.mov", {"--codec", "dnxhr"}, "dnxhd", "DNXHR HQX", "DNxHR HQX", 40},
      {"dnxhr-lb.mov",
       {"--codec", "dnxhr", "--profile", "lb", "--depth", "8"},
       "dnxhd",
       "DNXHR LB",
       "DNxHR LB",
       30},
      {"dnxhd.mov", {"--codec", "dnxhd", "--depth", "8"}, "dnxhd", "DNXHD", "90 Mb/s", 40},
      {"default.mxf", {}, "dnxhd", "DNXHR HQX", "DNxHR HQX", 40},
      {"default.mp4", {}, "h264", "", "crf 18", 38},
      {"x265.mp4",
       {"--codec", "libx265", "--encoder-preset", "fast"},
       "hevc",
       "",
       "preset fast",
       38},
      {"rate.mp4",
       {"--codec", "libx264", "--bitrate", "20M", "--depth", "8"},
       "h264",
       "",
       "20 Mb/s",
       38},
      {"default.mkv", {"--depth", "8", "--pix-fmt", "yuv444p"}, "ffv1", "", "FFV1", 1000},
      {"ffv1.avi", {"--codec", "ffv1", "--depth", "8"}, "ffv1", "", "FFV1", 45},
      {"default.avi", {"--depth", "8"}, "mpeg4", "", "quantiser 2", 33},
  };
  for (const Written& row : rows) {
    SCOPED_TRACE(row.out);
    std::vector<std::string> args = {"render", "src.mov", row.out, "--preset", kVignette};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    const json v = VideoStream(Probe(row.out));
    EXPECT_EQ(v.value("codec_name", ""), row.codec);
    if (!row.profile.empty()) {
      EXPECT_EQ(v.value("profile", ""), row.profile);
    }
    EXPECT_GE(FirstFramePsnr(row.out), row.minPsnr);
  }
}

TEST_F(EncoderTest, OptionsThatCannotApplyAreRefusedSayingWhatWould) {
  Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24:duration=0.2 -c:v ffv1 small.mkv");
  struct Row {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Row> rows = {
      {{"small.mkv", "o.mov", "--codec", "dnxhd"}, "use --codec dnxhr"},
      {{"src.mov", "o.mov", "--codec", "dnxhd", "--bitrate", "37M"}, "takes 90M"},
      {{"src.mov", "o.mov", "--codec", "dnxhr", "--profile", "hq"}, "add --depth 8"},
      {{"src.mov", "o.mov", "--codec", "dnxhr", "--profile", "xx"}, "lb, sq, hq, hqx, 444"},
      {{"src.mov", "o.mov", "--codec", "prores", "--profile", "xx"}, "proxy, lt, standard"},
      {{"src.mov", "o.mov", "--crf", "20"}, "leave --crf out"},
      {{"src.mov", "o.mkv", "--bitrate", "5M"}, "codes without loss"},
      {{"src.mov", "o.mov", "--bitrate", "5M"}, "follows from its --profile"},
      {{"src.mov", "o.mp4", "--crf", "20", "--bitrate", "5M"}, "give one of them"},
      {{"src.mov", "o.mov", "--encoder-preset", "fast"}, "libx264 and libx265"},
      {{"src.mov", "o.mp4", "--encoder-preset", "quick"}, "ultrafast"},
      {{"src.mov", "o.mp4", "--pix-fmt", "yuv420p"}, "add --depth 8"},
      {{"src.mov", "o.mp4", "--pix-fmt", "nonesuch"}, "ffmpeg -pix_fmts"},
      {{"src.mov", "o.mov", "--pix-fmt", "yuv420p10le"}, "does not take it"},
      {{"src.mov", "o.mov", "--codec", "ffv1"}, "use .mkv"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(row.says);
    const Result r = Ovalith(args);
    EXPECT_EQ(r.code, 2) << Describe(r);
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path(args[2])));
  }
}

// A clip whose values were converted to another space carries that space's tags, and info says
// what a render with the same options would convert.
TEST_F(EncoderTest, ConvertedClipsAreTaggedWithTheirSpace) {
  const struct {
    std::string space, transfer;
  } rows[] = {{"sRGB", "iec61966-2-1"}, {"linear", "linear"}, {"Rec709", "bt709"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.space);
    const std::string out = "to-" + row.space + ".mov";
    const Result r = Ovalith(
        {"render", "src.mov", out, "--colorspace-in", "Rec709", "--colorspace-out", row.space});
    ASSERT_EQ(r.code, 0) << Describe(r);
    const json v = VideoStream(Probe(out));
    EXPECT_EQ(v.value("color_transfer", ""), row.transfer);
    EXPECT_EQ(v.value("color_primaries", ""), "bt709");
    EXPECT_EQ(v.value("color_space", ""), "bt709");
  }
  const Result info = Ovalith({"info", "to-sRGB.mov", "--working-space", "linear"});
  ASSERT_EQ(info.code, 0) << Describe(info);
  EXPECT_NE(info.out.find("converted sRGB -> linear (working) -> sRGB"), std::string::npos)
      << info.out;
}

}  // namespace
}  // namespace clitest
