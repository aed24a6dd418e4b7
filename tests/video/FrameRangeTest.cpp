// The frames a render covers against the frames its input holds, for clips and sequences
// alike: a selection that runs past the ends of IN renders the frames IN holds and warns,
// naming them; one that holds none of them is refused (exit 2); a sequence without --frames
// takes its range from the files on disk; keys outside the frames rendered are named. mask and
// overlay take one frame of a clip or a sequence.
#include <string>
#include <vector>

#include "VideoSupport.h"

namespace clitest {
namespace {

struct RangeCase {
  std::vector<std::string> args;  // after "render"; OUT is "out.mkv" or "o.####.png"
  int code;
  size_t frames;                  // written, when the render succeeds
  std::vector<std::string> says;  // on stderr; a row with none must print no warning
};

class FrameRangeTest : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    // Ten frames each: a clip 0-9 at 25 fps (0.4 s), a sequence 1-10, the same in folders.
    Ffmpeg("-f lavfi -i testsrc=size=32x16:rate=25 -frames:v 10 -c:v ffv1 clip.mkv");
    for (int f = 1; f <= 10; ++f) {
      const std::vector<unsigned char> px(32 * 16 * 3, static_cast<unsigned char>(f * 20));
      char name[32];
      std::snprintf(name, sizeof name, "in.%04d.png", f);
      Write(Path(name), 32, 16, 3, px);
      if (f <= 3) {
        std::snprintf(name, sizeof name, "shot_%02d", f);
        fs::create_directory(Path(name));
        Write(Path(std::string(name) + "/img.png"), 32, 16, 3, px);
      }
    }
    // Files the sequence's pattern must not take: another padding, another name.
    Write(Path("in.12.png"), 32, 16, 3, std::vector<unsigned char>(32 * 16 * 3));
    fs::copy_file(Path("in.12.png"), Path("in.0011.png.bak"));
  }

  size_t Written(const std::string& out) const {
    if (out == "out.mkv") return fs::exists(Path(out)) ? FrameHashes(out, "rgb24").size() : 0;
    size_t n = 0;
    for (const std::string& f : Files()) n += f.rfind("o.", 0) == 0;
    return n;
  }

  // Each row from a folder without outputs: its exit code, the frames written, what it says.
  void Check(const std::vector<RangeCase>& rows) const {
    for (const RangeCase& row : rows) {
      std::string shown;
      for (const std::string& a : row.args) shown += a + " ";
      SCOPED_TRACE(shown);
      for (const std::string& f : Files())
        if (f.rfind("o.", 0) == 0 || f == "out.mkv") fs::remove(Path(f));
      std::vector<std::string> args = {"render"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      const Result r = Ovalith(args);
      EXPECT_EQ(r.code, row.code) << Describe(r);
      EXPECT_EQ(Written(row.args[1]), row.frames) << r.err;
      for (const std::string& s : row.says)
        EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
      if (row.says.empty()) {
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
      }
    }
  }
};

TEST_F(FrameRangeTest, SelectionsPastTheEndsRenderWhatInHoldsAndSayWhat) {
  const std::vector<RangeCase> rows = {
      // A clip, by frames and by time.
      {{"clip.mkv", "out.mkv", "--frames", "2-4"}, 0, 3, {}},
      {{"clip.mkv", "out.mkv", "--frames", "5-20"},
       0,
       5,
       {"warning: --frames 5-20 runs past the end of 'clip.mkv'", "frames 5-9"}},
      {{"clip.mkv", "o.####.png", "--frames", "8-12"}, 0, 2, {"--frames 8-12", "frames 8-9"}},
      {{"clip.mkv", "out.mkv", "--frames", "20-30"}, 2, 0, {"no frame of 'clip.mkv'"}},
      {{"clip.mkv", "out.mkv", "--start", "0.2"}, 0, 5, {}},
      {{"clip.mkv", "out.mkv", "--start", "0.2", "--duration", "1"},
       0,
       5,
       {"warning: --start 0.2 --duration 1 runs past the end", "frames 5-9"}},
      {{"clip.mkv", "out.mkv", "--start", "1"}, 2, 0, {"no frame of 'clip.mkv'"}},
      // A sequence: its ends are its first and last files.
      {{"in.####.png", "o.####.png", "--frames", "3-5"}, 0, 3, {}},
      {{"in.####.png", "o.####.png", "--frames", "0-12"},
       0,
       10,
       {"warning: --frames 0-12 runs past the files of 'in.####.png' (frames 1-10 on disk)",
        "rendering frames 1-10"}},
      {{"in.####.png", "out.mkv", "--frames", "8-12", "--fps", "25"}, 0, 3, {"frames 8-10"}},
      {{"in.####.png", "o.####.png", "--frames", "20-30"},
       2,
       0,
       {"--frames 20-30: no file of the sequence 'in.####.png'", "frames 1-10 on disk"}},
      // Without --frames: every file on disk, as the pattern writes its names.
      {{"in.####.png", "o.####.png"}, 0, 10, {"rendering frames 1-10 of 'in.####.png'"}},
      {{"in.#.png", "o.####.png"}, 0, 1, {"rendering frame 12 of 'in.#.png'"}},
      {{"shot_##/img.png", "o.####.png"}, 0, 3, {"frames 1-3"}},
      {{"in.%03d.png", "o.####.png"}, 1, 0, {"no file matches the sequence 'in.%03d.png'"}},
  };
  Check(rows);
}

// A file missing between the first and the last is a missing frame, not an end.
TEST_F(FrameRangeTest, AGapInASequenceIsNoEnd) {
  fs::remove(Path("in.0005.png"));
  const Result r = Ovalith({"render", "in.####.png", "o.####.png", "--frames", "0-12"});
  EXPECT_EQ(r.code, 1) << Describe(r);
  EXPECT_NE(r.err.find("'in.0005.png' does not exist"), std::string::npos) << r.err;
  EXPECT_EQ(Written("o.####.png"), 0u);
}

TEST_F(FrameRangeTest, KeysOutsideTheFramesRenderedAreNamed) {
  const std::string keys = "--set=width@0=10%";
  const std::vector<RangeCase> rows = {
      {{"clip.mkv", "out.mkv", keys, "--set=width@9=30%"}, 0, 10, {}},
      {{"clip.mkv", "out.mkv", keys, "--set=width@400=30%", "--set=origin@250=1,1"},
       0,
       10,
       {"keys outside the frames rendered (frames 0-9): origin@250, width@400"}},
      {{"clip.mkv", "out.mkv", keys, "--set=width@9=30%", "--frames", "2-4"},
       0,
       3,
       {"(frames 2-4): width@0, width@9"}},
      // One frame taken from among the keys is what they are for.
      {{"clip.mkv", "o.####.png", keys, "--set=width@9=30%", "--frames", "4"}, 0, 1, {}},
      {{"in.####.png", "o.####.png", keys, "--set=width@30=30%"},
       0,
       10,
       {"(frames 1-10): width@0, width@30"}},
      {{"in.####.png", "out.mkv", "--fps", "25", "--set=width@12=30%"}, 0, 10, {"width@12"}},
  };
  Check(rows);
}

// mask and overlay take frame N of a clip or a sequence: the matte of a frame is the one made
// for the layer's size with the keys at that frame, and --as-alpha carries that frame's colour.
TEST_F(FrameRangeTest, MaskAndOverlayTakeOneFrameOfAClipOrSequence) {
  const std::vector<std::string> keys = {"--set=width@0=10%", "--set=width@0.36s=60%",
                                         "--set=height=50%"};
  const auto mask = [&](std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), "mask");
    args.push_back(out);
    args.insert(args.end(), keys.begin(), keys.end());
    const Result r = Ovalith(args);
    EXPECT_EQ(r.code, 0) << Describe(r);
    return Read<float>(Path(out)).data;
  };
  // At 25 fps 0.36 s is frame 9: a clip resolves keys by time, a layer of no clip cannot.
  const std::vector<std::string> byFrame = {"--set=width@0=10%", "--set=width@9=60%",
                                            "--set=height=50%"};
  const Result layer = Ovalith(
      {"mask", "--size", "32x16", "layer.exr", "--frame", "4", byFrame[0], byFrame[1], byFrame[2]});
  ASSERT_EQ(layer.code, 0) << Describe(layer);
  const std::vector<float> expected = Read<float>(Path("layer.exr")).data;
  EXPECT_EQ(mask({"clip.mkv", "--frame", "4"}, "clip.exr"), expected);
  const std::vector<float> first = mask({"clip.mkv"}, "first.exr");
  EXPECT_NE(first, expected) << "the keys are taken at --frame";

  const Result seq = Ovalith(
      {"mask", "in.####.png", "seq.exr", "--frame", "4", byFrame[0], byFrame[1], byFrame[2]});
  ASSERT_EQ(seq.code, 0) << Describe(seq);
  EXPECT_EQ(Read<float>(Path("seq.exr")).data, expected);

  const Result alpha =
      Ovalith({"mask", "in.####.png", "alpha.png", "--frame", "3", "--as-alpha", "--depth", "8"});
  ASSERT_EQ(alpha.code, 0) << Describe(alpha);
  const Pixels<unsigned char> a = Read<unsigned char>(Path("alpha.png"));
  ASSERT_EQ(a.channels, 4);
  EXPECT_EQ(a.at(0, 0, 0), 60) << "frame 3's colour";
  EXPECT_EQ(a.at(16, 8, 3), 255) << "inside the window";

  const Result overlay = Ovalith({"overlay", "clip.mkv", "controls.png", "--frame", "9"});
  EXPECT_EQ(overlay.code, 0) << Describe(overlay);
  EXPECT_EQ(Read<unsigned char>(Path("controls.png")).width, 32);

  // Frames IN does not hold, named with what it holds.
  const Result past = Ovalith({"mask", "clip.mkv", "past.exr", "--frame", "10"});
  EXPECT_EQ(past.code, 1) << Describe(past);
  EXPECT_NE(past.err.find("frame 10 is past the end of 'clip.mkv'"), std::string::npos) << past.err;
  const Result missing = Ovalith({"overlay", "in.####.png", "o.png", "--frame", "0"});
  EXPECT_EQ(missing.code, 1) << Describe(missing);
  EXPECT_NE(missing.err.find("frame 0 of 'in.####.png'"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("frames 1-10 on disk"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(Path("past.exr")) || fs::exists(Path("o.png")));
}

}  // namespace
}  // namespace clitest
