// `ovalith render` and `ovalith info` on short clips made with the ffmpeg command in each test's
// folder; what comes out is read back with ffmpeg and ffprobe, independent of the command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "VideoSupport.h"

namespace clitest {
namespace {

// Timing, audio, subtitles, colour tags, timecode and metadata through each default container.
TEST_F(VideoTest, CarriesTimingStreamsAndTags) {
  struct Row {
    const char* in;
    const char* make;  // ffmpeg arguments after the inputs
    const char* out;
    const char* codec;
    bool subtitles;
  };
  std::ofstream(Path("subs.srt")) << "1\n00:00:00,100 --> 00:00:00,600\nhello\n\n"
                                  << "2\n00:00:00,700 --> 00:00:00,900\nworld\n";
  const std::string tagged =
      "-vf setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv ";
  const Row rows[] = {
      // Variable frame rate: the gaps between frames grow.
      {"vfr.mkv",
       "-vf \"setpts='(N+N*N/4)/24/TB'\" -fps_mode passthrough -c:v ffv1 -pix_fmt yuv420p "
       "-c:a flac -c:s srt",
       "out.mkv", "ffv1", true},
      {"pro.mov",
       "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -timecode 01:00:00:00 -c:a pcm_s16le",
       "out.mov", "prores", false},
      {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac -c:s mov_text", "out.mp4", "h264", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    const std::string make =
        std::string(row.make).find("-vf") == 0 ? std::string(row.make) : tagged + row.make;
    Ffmpeg(
        "-f lavfi -i testsrc2=size=96x64:rate=24:duration=1 -f lavfi -i "
        "sine=frequency=300:duration=1" +
        std::string(row.subtitles ? " -i subs.srt -map 0 -map 1 -map 2" : "") +
        " -metadata title=Sunrise " + make + " " + row.in);
    const Result r = Ovalith({"render", row.in, row.out, "--preset", kVignette});
    ASSERT_EQ(r.code, 0) << Describe(r);

    const json in = Probe(row.in), out = Probe(row.out);
    const json &vi = VideoStream(in), &vo = VideoStream(out);
    EXPECT_EQ(vo["codec_name"], row.codec);
    EXPECT_EQ(FrameTimes(row.out), FrameTimes(row.in));
    EXPECT_EQ(FrameTimes(row.out).size(), 24u);
    for (const char* key : {"color_primaries", "color_transfer"})
      EXPECT_EQ(vo.value(key, "?"), vi.value(key, "?")) << key;
    // YUV that declares no matrix or range is read and written as BT.709, limited range, and
    // tagged so.
    EXPECT_EQ(vo.value("color_space", "?"), vi.value("color_space", "bt709"));
    EXPECT_EQ(vo.value("color_range", "?"), vi.value("color_range", "tv"));
    EXPECT_EQ(vo.value("pix_fmt", ""), vi.value("pix_fmt", ""));
    EXPECT_EQ(Tag(vo, "timecode"), Tag(vi, "timecode"));
    EXPECT_EQ(Tag(out["format"], "title"), "Sunrise");
    EXPECT_EQ(PacketHash(row.out, "a"), PacketHash(row.in, "a"));
    if (row.subtitles) {
      EXPECT_EQ(PacketHash(row.out, "s"), PacketHash(row.in, "s"));
    }
  }
  if (HasFailure()) return;
  EXPECT_EQ(Tag(VideoStream(Probe("out.mov")), "timecode"), "01:00:00:00");
}

// With every value at its default the effect is the identity, so a lossless RGB clip comes
// back bit for bit: 8 bits through After Effects 8-bit and Premiere Pro BGRA 8u, 10 and 12
// bits through After Effects 16-bit and Premiere Pro 32f.
TEST_F(VideoTest, IdentityThroughLosslessRgbIsExact) {
  struct Row {
    const char* pixFmt;
    const char* host;
    const char* renderAs;
  };
  const Row rows[] = {
      {"bgr0", "ae", "After Effects 8-bit"},        {"bgr0", "premiere", "Premiere Pro 8-bit"},
      {"gbrp10le", "ae", "After Effects 16-bit"},   {"gbrp12le", "ae", "After Effects 16-bit"},
      {"gbrp10le", "premiere", "Premiere Pro 32f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pixFmt) + " " + row.host);
    const std::string in = std::string("src-") + row.pixFmt + ".mkv";
    if (!fs::exists(Path(in)))
      Ffmpeg("-f lavfi -i testsrc2=size=80x48:rate=10:duration=0.5 -c:v ffv1 -pix_fmt " +
             std::string(row.pixFmt) + " " + in);
    const Result r = Ovalith({"render", in, "out.mkv", "--host", row.host, "-y"});
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_NE(r.err.find(row.renderAs), std::string::npos) << r.err;
    EXPECT_EQ(VideoStream(Probe("out.mkv")).value("pix_fmt", ""), row.pixFmt);
    const auto want = FrameHashes(in, row.pixFmt);
    EXPECT_EQ(want.size(), 5u);
    EXPECT_EQ(FrameHashes("out.mkv", row.pixFmt), want);
  }
}

double Psnr(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = se / static_cast<double>(a.size());
  return mse == 0 ? 200 : 10 * std::log10(1023.0 * 1023.0 / mse);
}

// 4:2:2 10-bit ProRes through the RGB render and back loses no more than ProRes itself does
// when it encodes the clip again. The picture stays inside the RGB cube (as footage does; the
// integer worlds clip what lies outside, as a host's do).
TEST_F(VideoTest, ProRes422RoundTripWithinTheCodecsOwnLoss) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=128x72:rate=24:duration=0.5,format=gbrp,hue=s=0.6,"
      "gblur=sigma=1,scale=out_color_matrix=bt709:out_range=tv,format=yuv422p10le "
      "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le src.mov");
  Ffmpeg("-i src.mov -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le again.mov");
  const Result r = Ovalith({"render", "src.mov", "out.mov"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.err.find("declares no colour matrix: reading its YUV as BT.709"), std::string::npos)
      << r.err;
  const json vo = VideoStream(Probe("out.mov"));
  EXPECT_EQ(vo["pix_fmt"], "yuv422p10le");
  EXPECT_EQ(vo["profile"], "HQ");
  const auto src = Raw16("src.mov", "yuv422p10le");
  const auto ours = Raw16("out.mov", "yuv422p10le");
  const auto codec = Raw16("again.mov", "yuv422p10le");
  ASSERT_EQ(ours.size(), src.size());
  const double codecPsnr = Psnr(codec, src), ourPsnr = Psnr(ours, src);
  EXPECT_GE(ourPsnr, codecPsnr - 1.0) << "ours " << ourPsnr << " dB, ProRes alone " << codecPsnr;
  EXPECT_GT(ourPsnr, 50.0);
}

// A frame of a graded clip is the frame graded as an image, bit for bit: by ffmpeg's reading of
// the clip, and by ovalith's own still from it (--frames N).
TEST_F(VideoTest, GradedFrameMatchesTheFrameGradedAsAnImage) {
  std::vector<unsigned char> px(96 * 64 * 3);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * 96 + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / 95);
      p[1] = static_cast<unsigned char>(y * 255 / 63);
      p[2] = static_cast<unsigned char>((x * 7 + y * 13) & 255);
    }
  Write(Path("chart.png"), 96, 64, 3, px);
  Ffmpeg("-loop 1 -i chart.png -frames:v 4 -r 24 -c:v ffv1 -pix_fmt bgr0 clip.mkv");
  const std::vector<std::string> values = {"--preset", kVignette,   "--set", "width=70",
                                           "--set",    "height=40", "--set", "feather=12"};
  for (const char* host : {"ae", "premiere"}) {
    SCOPED_TRACE(host);
    const auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), values.begin(), values.end());
      args.insert(args.end(), {"--host", host, "-y"});
      const Result r = Ovalith(args);
      EXPECT_EQ(r.code, 0) << Describe(r);
    };
    with({"render", "clip.mkv", "graded.mkv"});
    with({"render", "chart.png", "graded.png"});
    Ffmpeg("-i graded.mkv -vf 'select=eq(n\\,2)' -frames:v 1 -pix_fmt rgb24 frame2.png");
    with({"render", "clip.mkv", "still.png", "--frames", "2"});
    const auto image = Read<unsigned char>(Path("graded.png")).data;
    EXPECT_NE(image, px);
    EXPECT_EQ(Read<unsigned char>(Path("frame2.png")).data, image);
    EXPECT_EQ(Read<unsigned char>(Path("still.png")).data, image);
  }
}

// Images to a clip at --fps and back to images: the same pixels, the rate as asked.
TEST_F(VideoTest, SequenceToClipAndBack) {
  for (int f = 1; f <= 3; ++f) {
    std::vector<unsigned char> px(32 * 16 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * f);
    Write(Path("in." + std::to_string(f) + ".png"), 32, 16, 3, px);
  }
  Result r = Ovalith({"render", "in.#.png", "clip.mkv", "--frames", "1-3", "--fps", "25"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const json v = VideoStream(Probe("clip.mkv"));
  EXPECT_EQ(v["r_frame_rate"], "25/1");
  EXPECT_EQ(FrameTimes("clip.mkv"), (std::vector<long>{0, 40, 80}));
  r = Ovalith({"render", "clip.mkv", "out.####.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  for (int f = 0; f < 3; ++f)
    EXPECT_EQ(Read<unsigned char>(Path("out.000" + std::to_string(f) + ".png")).data,
              Read<unsigned char>(Path("in." + std::to_string(f + 1) + ".png")).data)
        << f;
}

// A part of a clip by frame numbers or by time: the frames it holds, starting at 0, the
// timecode moved to its first frame, the sound cut to the same span.
TEST_F(VideoTest, SelectsAPartByFramesOrTime) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=24:duration=2 -f lavfi -i sine=duration=2 "
      "-c:v prores_ks -timecode 10:00:00:00 -c:a pcm_s16le src.mov");
  struct Row {
    std::vector<std::string> select;
    size_t frames;
    const char* timecode;
  };
  const Row rows[] = {
      {{"--frames", "10-19"}, 10, "10:00:00:10"},
      {{"--start", "0.5", "--duration", "0.25"}, 6, "10:00:00:12"},
      {{"--start", "0:01.5"}, 12, "10:00:01:12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.select[1]);
    std::vector<std::string> args = {"render", "src.mov", "part.mov", "-y"};
    args.insert(args.end(), row.select.begin(), row.select.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << Describe(r);
    const auto times = FrameTimes("part.mov");
    ASSERT_EQ(times.size(), row.frames);
    EXPECT_EQ(times.front(), 0);
    const json p = Probe("part.mov");
    EXPECT_EQ(Tag(VideoStream(p), "timecode"), row.timecode);
    for (const json& s : p["streams"]) {
      if (s["codec_type"] == "audio") {
        EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), row.frames / 24.0, 0.05);
      }
    }
  }
}

// `ovalith info` on a clip: what a render would do with it.
TEST_F(VideoTest, InfoDescribesTheClip) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -f lavfi -i sine=duration=1 "
      "-vf setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709 "
      "-c:v prores_ks -pix_fmt yuv422p10le -timecode 01:02:03:04 -c:a pcm_s24le clip.mov");
  Result r = Ovalith({"info", "clip.mov"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  for (const char* want : {"64x48", "4:2:2 10-bit YUV", "After Effects 16-bit", "frames     25",
                           "25 fps", "matrix bt709", "01:02:03:04", "audio stream #1 (pcm_s24le"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  r = Ovalith({"info", "clip.mov", "--json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const json j = json::parse(r.out);
  EXPECT_EQ(j["frames"], 25);
  EXPECT_EQ(j["render_as"], "After Effects 16-bit");
  EXPECT_EQ(j["streams_copied"].size(), 1u);
}

// Each refusal names the file and says what to do, exits 1 (a file) or 2 (the command line),
// and leaves nothing behind.
TEST_F(VideoTest, BadInputIsRefusedAndLeavesNothing) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=24:duration=1 -f lavfi -i sine=duration=1 "
      "-c:v prores_ks -pix_fmt yuv422p10le -c:a pcm_s16le -movflags +faststart deep.mov");
  Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24:duration=1 -c:v ffv1 whole.mkv");
  Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24:duration=1 -c:v mjpeg mjpeg.avi");
  std::ofstream(Path("text.mov")) << "not a video at all\n";
  const auto cut = [&](const std::string& from, const std::string& to, double keep) {
    std::ifstream in(Path(from), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(Path(to), std::ios::binary)
        << data.substr(0, static_cast<size_t>(data.size() * keep));
  };
  cut("deep.mov", "cut.mov", 0.5);
  cut("whole.mkv", "cut.mkv", 0.5);
  {
    // A fourcc no decoder knows.
    std::ifstream in(Path("mjpeg.avi"), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    for (size_t at; (at = data.find("MJPG")) != std::string::npos;) data.replace(at, 4, "QZQZ");
    std::ofstream(Path("unknown.avi"), std::ios::binary) << data;
  }
  std::ofstream(Path("taken.mov")) << "mine";

  struct Row {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;
  };
  const Row rows[] = {
      {{"text.mov", "o.mov"}, 1, {"'text.mov'", "not a video"}},
      {{"cut.mov", "o.mov"}, 1, {"'cut.mov'", "truncated"}},
      {{"cut.mkv", "o.mkv"}, 1, {"'cut.mkv'", "truncated"}},
      {{"unknown.avi", "o.mov"}, 1, {"'unknown.avi'", "no decoder", "QZQZ"}},
      {{"deep.mov", "o.avi", "--codec", "mjpeg"}, 2, {"'o.avi'", "16-bit", "--depth 8"}},
      {{"deep.mov", "o.mp4", "--codec", "ffv1"}, 2, {"'o.mp4'", "cannot hold ffv1"}},
      {{"deep.mov", "o.mp4"}, 2, {"'o.mp4'", "cannot hold the audio stream #1 (pcm_s16le"}},
      {{"deep.mov", "missing/o.mov"}, 1, {"'missing/o.mov'", "does not exist"}},
      {{"deep.mov", "taken.mov"}, 2, {"'taken.mov'", "exists", "-y"}},
      {{"deep.mov", "deep.mov", "-y"}, 2, {"'deep.mov'", "input"}},
      {{"deep.mov", "o.mov", "--codec", "nonesuch"}, 2, {"nonesuch", "no such video encoder"}},
      {{"deep.mov", "o.mov", "--fps", "25"}, 2, {"--fps"}},
      {{"deep.mov", "o.mov", "--codec", "dnxhd"}, 2, {"'o.mov'", "DNxHD", "--codec dnxhr"}},
      {{"deep.mov", "o.mov", "--frames", "100-200"}, 2, {"'deep.mov'", "no frame"}},
  };
  const auto before = Files();
  for (const Row& row : rows) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    const Result r = Ovalith(args);
    EXPECT_EQ(r.code, row.code) << Describe(r);
    for (const std::string& s : row.says)
      EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    EXPECT_EQ(Files(), before);
  }
  std::ifstream taken(Path("taken.mov"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(taken)), {}), "mine");
}

// --save-preset is written only by a render that succeeded, as for images: a clip render that
// fails once its output has begun (no frame in the selection) leaves neither the clip nor the
// preset, to a clip or to a sequence.
TEST_F(VideoTest, AFailedClipRenderLeavesNoPreset) {
  Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24:duration=1 -c:v ffv1 src.mkv");
  const auto before = Files();
  for (const char* out : {"o.mkv", "o.####.png"}) {
    SCOPED_TRACE(out);
    const Result r =
        Ovalith({"render", "src.mkv", out, "--frames", "100-200", "--save-preset", "p.json"});
    EXPECT_EQ(r.code, 2) << Describe(r);
    EXPECT_NE(r.err.find("no frame"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), before);
  }
  const Result r = Ovalith({"render", "src.mkv", "o.mkv", "--frames", "0-1", "--save-preset",
                            "p.json", "--set", "width=30"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  std::ifstream preset(Path("p.json"));
  const nlohmann::json saved = nlohmann::json::parse(preset);
  EXPECT_EQ(saved.value("width", 0.0), 30) << saved.dump();
}

// Ctrl-C during a render ends it with 130 and removes the temporary; no OUT appears.
TEST_F(VideoTest, InterruptLeavesNoOutput) {
  Ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25:duration=20 -c:v ffv1 long.mkv");
  const std::string command = OVALITH_COMMAND;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execl(command.c_str(), command.c_str(), "render", "long.mkv", "out.mkv", "--preset",
          kVignette.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for the temporary to appear (the render is then under way), or the command to end.
  bool started = false;
  int status = 0;
  for (int i = 0; i < 4000 && !started; ++i) {
    for (const auto& f : Files()) started = started || f.find(".ovalith-") != std::string::npos;
    if (!started) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(started) << "the render ended before it could be interrupted";
  kill(pid, SIGINT);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(Files(), (std::vector<std::string>{"long.mkv"}));
}

}  // namespace
}  // namespace clitest
