// `ovalith render` with a clip on one side: what the command line may ask for, inputs that
// hold no picture to render, clips that declare more than they hold or decode to nothing, and
// the pixel aspect a clip renders with. Fixtures are made with the ffmpeg command in each
// test's folder; outputs are read back with ffmpeg and ffprobe.
#include <fstream>
#include <string>
#include <vector>

#include "VideoSupport.h"

namespace clitest {
namespace {

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Files of the folder that are hidden temporaries of a write.
std::vector<std::string> Temporaries(const std::vector<std::string>& files) {
  std::vector<std::string> found;
  for (const std::string& f : files)
    if (f.find(".ovalith-") != std::string::npos) found.push_back(f);
  return found;
}

struct Refusal {
  std::vector<std::string> args;  // after "render"
  int code;
  std::vector<std::string> says;
  std::vector<std::string> never = {};  // words the message must not hold
};

class ClipRenderTest : public VideoTest {
 protected:
  // Runs each refusal and checks its exit code and message, and that the folder is as before:
  // no output, no temporary.
  void Refused(const std::vector<Refusal>& rows) const {
    const auto before = Files();
    for (const Refusal& row : rows) {
      std::vector<std::string> args = {"render"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      std::string shown;
      for (const std::string& a : row.args) shown += a + " ";
      SCOPED_TRACE(shown);
      const Result r = Ovalith(args);
      EXPECT_EQ(r.code, row.code) << Describe(r);
      for (const std::string& s : row.says)
        EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
      for (const std::string& s : row.never)
        EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\n" << r.err;
      EXPECT_EQ(Files(), before);
    }
  }
};

// The README's own --fps 24000/1001: the rate and the frames' times come out as asked.
TEST_F(ClipRenderTest, SequenceToClipAtAFractionalRate) {
  for (int f = 1; f <= 3; ++f) {
    std::vector<unsigned char> px(32 * 16 * 3, static_cast<unsigned char>(f * 60));
    Write(Path("in." + std::to_string(f) + ".png"), 32, 16, 3, px);
  }
  const Result r =
      Ovalith({"render", "in.#.png", "clip.mkv", "--frames", "1-3", "--fps", "24000/1001"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(VideoStream(Probe("clip.mkv"))["r_frame_rate"], "24000/1001");
  EXPECT_EQ(FrameTimes("clip.mkv"), (std::vector<long>{0, 42, 83}));
}

// Values of the video options that cannot be honoured are refused on the command line (exit
// 2), naming the option and what it takes, before anything is written.
TEST_F(ClipRenderTest, OutOfRangeOptionsAreRefused) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=24:duration=0.5 -c:v libx264 -pix_fmt yuv420p "
      "clip.mp4");
  // A frame a second: frame numbers reach far in time.
  Ffmpeg("-f lavfi -i color=size=16x16:rate=1 -frames:v 3 -c:v ffv1 slow.mkv");
  const std::string range = "0 (lossless) to 51";
  Refused({
      {{"clip.mp4", "o.mp4", "--crf", "-100"}, 2, {"--crf", "-100", range}},
      {{"clip.mp4", "o.mp4", "--crf", "-1"}, 2, {"--crf", range}},
      {{"clip.mp4", "o.mp4", "--crf", "52"}, 2, {"--crf", "52", range}},
      {{"clip.mp4", "o.mp4", "--crf", "99999999999"}, 2, {"--crf", "out of range"}},
      {{"clip.mp4", "o.mov", "--start", "99999999999999999999"}, 2, {"--start", "out of range"}},
      {{"clip.mp4", "o.mov", "--start", "1e300"}, 2, {"--start"}},
      {{"clip.mp4", "o.mov", "--duration", "99999999999999999999"},
       2,
       {"--duration", "out of range"}},
      {{"clip.mp4", "o.mov", "--start", "1:99999999999999999999:00"}, 2, {"--start"}},
      {{"clip.mp4", "o.mov", "--frames", "0-99999999999999999999"}, 2, {"--frames"}},
      {{"clip.mp4", "f.####.png", "--frames", "99999999999999999999"}, 2, {"--frames"}},
      {{"slow.mkv", "o.mkv", "--frames", "999999999"},
       2,
       {"--frames", "out of range", "1/1 frames"}},
  });
  // Within range, --crf reaches the encoder.
  const Result r = Ovalith({"render", "clip.mp4", "o.mp4", "--crf", "0"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.err.find("crf 0"), std::string::npos) << r.err;
}

// Media without a video stream is named as such, whatever its name says and whichever way it
// would have gone (to a clip or to an image).
TEST_F(ClipRenderTest, MediaWithoutVideoIsRefusedAsSuch) {
  Ffmpeg("-f lavfi -i sine=duration=0.3 audio.wav");
  Ffmpeg("-f lavfi -i sine=duration=0.3 -c:a aac audio.m4a");
  Ffmpeg("-f lavfi -i sine=duration=0.3 -c:a aac sound.mp4");
  Ffmpeg("-f lavfi -i sine=duration=0.3 -c:a mp2 -f mpegts sound.ts");
  const std::vector<std::string> says = {"has no video stream (it holds audio only)",
                                         "give a clip or an image"};
  std::vector<Refusal> rows;
  for (const char* in : {"audio.wav", "audio.m4a", "sound.mp4", "sound.ts"})
    for (const char* out : {"o.mov", "o.png"}) {
      std::vector<std::string> named = says;
      named.push_back(std::string("'") + in + "'");
      rows.push_back({{in, out}, 1, named});
    }
  // A missing image is missing, not "a single image".
  rows.push_back({{"missing.png", "o.mov"}, 1, {"'missing.png' does not exist"}, {"single image"}});
  Refused(rows);
  // info tells the same by the content, not by the name.
  const Result r = Ovalith({"info", "audio.wav"});
  EXPECT_EQ(r.code, 1) << Describe(r);
  EXPECT_NE(r.err.find("'audio.wav' has no video stream"), std::string::npos) << r.err;
}

// Whether IN is a clip or an image is its content's to say, not its name's.
TEST_F(ClipRenderTest, InputIsKnownByItsContent) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=24:duration=0.25 -c:v ffv1 -pix_fmt bgr0 "
      "-f matroska clip.dat");
  Write(Path("picture.png"), 32, 16, 3, std::vector<unsigned char>(32 * 16 * 3, 200));
  fs::rename(Path("picture.png"), Path("picture.mov"));
  Result r = Ovalith({"render", "clip.dat", "o.mkv"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(FrameHashes("o.mkv", "bgr0"), FrameHashes("clip.dat", "bgr0"));
  r = Ovalith({"render", "picture.mov", "o.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(Read<unsigned char>(Path("o.png")).data, std::vector<unsigned char>(32 * 16 * 3, 200));
  Refused({{{"picture.mov", "o.mov"}, 2, {"'picture.mov'", "single image"}}});
}

// A clip that declares 2^31-1 frames (in its sample table) and holds 12: rendered to images it
// stops when the frames do, and each frame's name is checked as it is written.
TEST_F(ClipRenderTest, FramesDeclaredButAbsentCostNothing) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=24:duration=0.5 -c:v libx264 -pix_fmt yuv420p "
      "-movflags +faststart small.mp4");
  std::string data = Contents(Path("small.mp4"));
  // stts: size, 'stts', version and flags, entry count, then the first entry's sample count.
  const size_t at = data.find("stts");
  ASSERT_NE(at, std::string::npos);
  data.replace(at + 12, 4, std::string("\x7f\xff\xff\xff", 4));
  std::ofstream(Path("vast.mp4"), std::ios::binary) << data;
  ASSERT_NE(Probe("vast.mp4").dump().find("2147483647"), std::string::npos);

  // The first name is checked before any work, so nothing is written.
  std::ofstream(Path("f.0000.png")) << "mine";
  Refused({{{"vast.mp4", "f.####.png"}, 2, {"'f.0000.png'", "exists", "-y"}}});
  fs::remove(Path("f.0000.png"));

  // A later one when its frame comes; it is kept, the frames written before it are complete.
  std::ofstream(Path("f.0005.png")) << "mine";
  Result r = Ovalith({"render", "vast.mp4", "f.####.png"});
  EXPECT_EQ(r.code, 2) << Describe(r);
  EXPECT_NE(r.err.find("'f.0005.png'"), std::string::npos) << r.err;
  EXPECT_EQ(Contents(Path("f.0005.png")), "mine");
  EXPECT_EQ(Temporaries(Files()), std::vector<std::string>{});

  // With -y every frame the clip holds is written, and no more.
  r = Ovalith({"render", "vast.mp4", "f.####.png", "-y"});
  EXPECT_LE(r.code, 1) << Describe(r);
  std::vector<std::string> frames;
  for (const std::string& f : Files())
    if (f.rfind("f.", 0) == 0) frames.push_back(f);
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(frames.back(), "f.0011.png");
  for (const std::string& f : frames) EXPECT_EQ(Read<unsigned char>(Path(f)).width, 64) << f;
  EXPECT_EQ(Temporaries(Files()), std::vector<std::string>{});
}

// --max-pixels bounds clips too, and the images of a sequence written as a clip: the file is
// named, and nothing is left behind.
TEST_F(ClipRenderTest, MaxPixelsBoundsClipsAndSequences) {
  Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=24:duration=0.3 -c:v ffv1 clip.mkv");
  for (int f = 1; f <= 2; ++f)
    Write(Path("in." + std::to_string(f) + ".png"), 32, 16, 3,
          std::vector<unsigned char>(32 * 16 * 3, 90));
  Refused({
      {{"clip.mkv", "o.mov", "--max-pixels", "100"}, 1, {"'clip.mkv'", "--max-pixels"}},
      {{"clip.mkv", "f.####.png", "--max-pixels", "100"}, 1, {"'clip.mkv'", "--max-pixels"}},
      {{"in.#.png", "o.mkv", "--frames", "1-2", "--max-pixels", "100"},
       1,
       {"'in.1.png'", "--max-pixels"}},
  });
  const Result r = Ovalith({"render", "clip.mkv", "o.mov", "--max-pixels", "3072"});
  EXPECT_EQ(r.code, 0) << Describe(r);
}

// A clip none of whose frames decodes is a damaged file (exit 1), with or without a
// selection; only a selection beside frames that decode is the command line's fault (exit 2).
TEST_F(ClipRenderTest, NothingDecodableIsADamagedFile) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=24:duration=0.5 -c:v libx264 -pix_fmt yuv420p "
      "good.mp4");
  // Every byte of the picture data overwritten: the container is whole, no frame decodes.
  std::string data = Contents(Path("good.mp4"));
  const size_t mdat = data.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  const size_t size = static_cast<unsigned char>(data[mdat - 4]) << 24 |
                      static_cast<unsigned char>(data[mdat - 3]) << 16 |
                      static_cast<unsigned char>(data[mdat - 2]) << 8 |
                      static_cast<unsigned char>(data[mdat - 1]);
  ASSERT_LE(mdat - 4 + size, data.size());
  std::fill(data.begin() + static_cast<long>(mdat) + 4,
            data.begin() + static_cast<long>(mdat - 4 + size), '\xff');
  std::ofstream(Path("garbage.mp4"), std::ios::binary) << data;

  const std::vector<std::string> notTheSelection = {"selection", "--start/--duration"};
  Refused({
      {{"garbage.mp4", "o.mov"}, 1, {"'garbage.mp4'", "damaged"}, notTheSelection},
      {{"garbage.mp4", "f.####.png"}, 1, {"'garbage.mp4'", "damaged"}, notTheSelection},
      {{"garbage.mp4", "o.mov", "--start", "0.1"}, 1, {"'garbage.mp4'", "damaged"}},
      {{"garbage.mp4", "o.png", "--frames", "2"}, 1, {"'garbage.mp4'", "damaged"}},
      {{"good.mp4", "o.mov", "--start", "5"}, 2, {"'good.mp4'", "no frame", "--start"}},
      {{"good.mp4", "o.png", "--frames", "50"}, 2, {"'good.mp4'", "no frame", "--frames 50"}},
  });
}

// A clip of non-square pixels renders its frames as a host interprets such footage: with the
// clip's pixel aspect ratio, as an image of it renders with --par; --par still overrides it.
TEST_F(ClipRenderTest, AnamorphicClipRendersWithItsPixelAspect) {
  std::vector<unsigned char> px(96 * 64 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 37) & 255);
  Write(Path("frame.png"), 96, 64, 3, px);
  Ffmpeg("-loop 1 -i frame.png -frames:v 2 -r 24 -vf setsar=2 -c:v ffv1 -pix_fmt bgr0 clip.mkv");
  ASSERT_EQ(VideoStream(Probe("clip.mkv")).value("sample_aspect_ratio", ""), "2:1");
  const std::vector<std::string> values = {"--set", "width=60",   "--set", "height=40",
                                           "--set", "feather=10", "--set", "out_gain=0.3"};
  struct Row {
    std::vector<std::string> clipPar, imagePar;
  };
  const Row rows[] = {
      {{}, {"--par", "2/1"}},
      {{"--par", "1/1"}, {}},
  };
  std::vector<std::vector<unsigned char>> graded;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clipPar.empty() ? "the clip's" : "--par 1/1");
    const auto render = [&](std::vector<std::string> args, const std::vector<std::string>& par) {
      args.insert(args.end(), values.begin(), values.end());
      args.insert(args.end(), par.begin(), par.end());
      args.push_back("-y");
      const Result r = Ovalith(args);
      EXPECT_EQ(r.code, 0) << Describe(r);
    };
    render({"render", "clip.mkv", "still.png", "--frames", "1"}, row.clipPar);
    render({"render", "frame.png", "graded.png"}, row.imagePar);
    graded.push_back(Read<unsigned char>(Path("graded.png")).data);
    EXPECT_EQ(Read<unsigned char>(Path("still.png")).data, graded.back());
  }
  // The window is laid out in layer pixels, so the pixel aspect shows in the picture.
  ASSERT_EQ(graded.size(), 2u);
  EXPECT_NE(graded[0], graded[1]);
}

}  // namespace
}  // namespace clitest

namespace clitest {
namespace {

// PCM sound cannot go into .mp4 as it is: --audio-codec aac encodes it again, at the rate asked,
// with the clip's sample rate and channels, over the part rendered; the options are refused
// where they mean nothing.
TEST_F(ClipRenderTest, SoundEncodedAsAacForAContainerThatCannotCopyIt) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -f lavfi -i "
      "sine=duration=2:sample_rate=44100 -ac 2 -c:v prores_ks -c:a pcm_s16le src.mov");
  struct Row {
    std::vector<std::string> extra;
    double seconds;
  };
  for (const Row& row : {Row{{}, 2.0}, Row{{"--start", "0.5", "--duration", "1"}, 1.0}}) {
    std::vector<std::string> args = {"render",        "src.mov", "out.mp4",         "-y",
                                     "--audio-codec", "aac",     "--audio-bitrate", "96k"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << Describe(r);
    bool sound = false;
    const json probe = Probe("out.mp4");
    for (const json& s : probe["streams"]) {
      if (s["codec_type"] != "audio") continue;
      sound = true;
      EXPECT_EQ(s["codec_name"], "aac");
      EXPECT_EQ(s["sample_rate"], "44100");
      EXPECT_EQ(s["channels"], 2);
      EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), row.seconds, 0.05);
      EXPECT_NEAR(std::stod(s["bit_rate"].get<std::string>()), 96000, 20000);
    }
    EXPECT_TRUE(sound);
    EXPECT_EQ(FrameTimes("out.mp4").size(), static_cast<size_t>(row.seconds * 25));
  }
  Refused({
      {{"src.mov", "o.mp4"}, 2, {"cannot hold the audio stream", "--audio-codec aac"}},
      {{"src.mov", "o.mov", "--audio-codec", "mp3"}, 2, {"mp3", "copy or aac"}},
      {{"src.mov", "o.mov", "--audio-bitrate", "96k"}, 2, {"--audio-codec aac"}},
      {{"src.mov", "o.mov", "--audio-codec", "aac", "--audio-bitrate", "loud"}, 2, {"192k"}},
      {{"src.mov", "o.####.png", "--frames", "0-1", "--audio-codec", "aac"}, 2, {"video OUT"}},
  });
}

// Frames narrower than the scaler's vector width (16 pixels) and frames a few pixels each way,
// through every conversion a render takes: 4:2:0 and 4:2:2 YUV and RGB in, a clip of each kind
// and a sequence out, at 8 and 16 bits and on several threads. The scaler and the encoders
// write past the picture of such frames, which a buffer sized to the picture does not hold
// (the address sanitizer build reports it).
TEST_F(ClipRenderTest, NarrowFramesRenderThroughEveryConversion) {
  struct Source {
    std::string size, file, codec;
  };
  const std::vector<Source> sources = {
      {"2x2", "a.mp4", "-c:v libx264 -pix_fmt yuv420p"},
      {"6x6", "b.mov", "-c:v prores_ks -pix_fmt yuv422p10le"},
      {"8x200", "c.mkv", "-c:v ffv1 -pix_fmt rgb24"},
      {"12x12", "d.mkv", "-c:v ffv1 -pix_fmt yuv444p"},
      // FFV1 finds no slices of several threads for 4:2:2 this small; it is written in one.
      {"2x2", "e.mov", "-c:v prores_ks -pix_fmt yuv422p10le"},
  };
  for (const Source& s : sources) {
    Ffmpeg("-f lavfi -i testsrc=size=" + s.size + ":rate=24:duration=0.125 " + s.codec + " " +
           s.file);
    for (const std::string out : {"o.mov", "o.mkv", "o.#.png"}) {
      for (const std::vector<std::string>& extra :
           std::vector<std::vector<std::string>>{{}, {"--depth", "16", "--threads", "3"}}) {
        SCOPED_TRACE(s.file + " -> " + out + (extra.empty() ? "" : " --depth 16"));
        std::vector<std::string> args = {"render", s.file, out, "-y"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = Ovalith(args);
        ASSERT_EQ(r.code, 0) << Describe(r);
        if (out == "o.#.png") continue;
        const json v = VideoStream(Probe(out));
        EXPECT_EQ(std::to_string(v.value("width", 0)) + "x" + std::to_string(v.value("height", 0)),
                  s.size);
        EXPECT_EQ(FrameHashes(out, "rgb48le").size(), 3u);
      }
    }
  }
}

}  // namespace
}  // namespace clitest
