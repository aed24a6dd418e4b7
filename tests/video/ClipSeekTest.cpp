// A part of a clip (--start, --duration, --frames) starts at the key frame at or before it and
// is decoded from there: the frames written must be those a render of the whole clip gives at
// the same places, whatever the codec's group of pictures, on a clip of variable rate, and at
// the very last frame. Each clip is rendered whole once (lossless FFV1) and the parts are
// compared with it frame by frame, by hash and by time.
#include <string>
#include <utility>
#include <vector>

#include "VideoSupport.h"

namespace clitest {
namespace {

struct Frame {
  long ms;
  std::string hash;
};

class ClipSeekTest : public VideoTest {
 protected:
  std::vector<Frame> Frames(const std::string& file) const {
    const auto times = FrameTimes(file);
    const auto hashes = FrameHashes(file, "gbrp");
    EXPECT_EQ(times.size(), hashes.size()) << file;
    std::vector<Frame> frames;
    for (size_t i = 0; i < times.size() && i < hashes.size(); ++i)
      frames.push_back({times[i], hashes[i]});
    return frames;
  }
  // Renders SRC whole, then each part; a part's frames are the whole render's from FIRST on
  // (COUNT of them), spaced as they were.
  struct Part {
    std::vector<std::string> select;
    size_t first, count;
  };
  void ExpectParts(const std::string& src, const std::vector<Part>& parts) const {
    const Result whole = Ovalith({"render", src, "whole.mkv", "-y", "--preset", kVignette});
    ASSERT_EQ(whole.code, 0) << Describe(whole);
    const std::vector<Frame> all = Frames("whole.mkv");
    for (const Part& part : parts) {
      std::string shown = src;
      for (const std::string& a : part.select) shown += " " + a;
      SCOPED_TRACE(shown);
      std::vector<std::string> args = {"render", src, "part.mkv", "-y", "--preset", kVignette};
      args.insert(args.end(), part.select.begin(), part.select.end());
      const Result r = Ovalith(args);
      ASSERT_EQ(r.code, 0) << Describe(r);
      const std::vector<Frame> got = Frames("part.mkv");
      ASSERT_EQ(got.size(), part.count);
      ASSERT_LE(part.first + part.count, all.size());
      for (size_t i = 0; i < got.size(); ++i) {
        const Frame& want = all[part.first + i];
        EXPECT_EQ(got[i].hash, want.hash) << "frame " << i << " of the part";
        // Times in whole milliseconds, each rounded: a step may differ by one.
        EXPECT_NEAR(got[i].ms - got[0].ms, want.ms - all[part.first].ms, 1)
            << "frame " << i << " of the part";
      }
    }
  }
};

// H.264 with a key frame every 48 frames and B-frames: parts that begin mid-group, on a key
// frame, one frame after one, and the last frame.
TEST_F(ClipSeekTest, LongGroupH264) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=96x64:rate=24:duration=6 -c:v libx264 -g 48 -keyint_min 48 "
      "-sc_threshold 0 -bf 3 -pix_fmt yuv420p src.mp4");
  ExpectParts("src.mp4", {
                             {{"--start", "3.5", "--duration", "0.5"}, 84, 12},
                             {{"--start", "4"}, 96, 48},
                             {{"--frames", "97-100"}, 97, 4},
                             {{"--frames", "143"}, 143, 1},
                             {{"--start", "5.95"}, 143, 1},
                         });
}

// ProRes (every frame a key frame) with sound: the frames and the sound's length.
TEST_F(ClipSeekTest, ProResWithSound) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=96x64:rate=25:duration=4 -f lavfi -i sine=duration=4 "
      "-c:v prores_ks -c:a pcm_s16le src.mov");
  ExpectParts("src.mov", {
                             {{"--start", "2.04", "--duration", "0.4"}, 51, 10},
                             {{"--frames", "99-99"}, 99, 1},
                         });
  const Result r = Ovalith({"render", "src.mov", "part.mov", "-y", "--start", "3", "--duration",
                            "0.5", "--preset", kVignette});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const json probe = Probe("part.mov");
  bool sound = false;
  for (const json& s : probe["streams"])
    if (s["codec_type"] == "audio") {
      sound = true;
      EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), 0.5, 0.05);
    }
  EXPECT_TRUE(sound);
}

// Frames after a seek are numbered from the first frame's time, which an AVI of MPEG-4 with
// B-frames puts a frame after the stream's start (a frame early there got the number of the
// one after it); a raw H.264 stream, which seeks only through the index it builds as it reads,
// is read from its start. The frames of a raw stream, which carry no time, are a frame apart.
TEST_F(ClipSeekTest, FirstFrameLateAndRawStreams) {
  Ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=24:duration=4 -c:v mpeg4 -bf 2 -g 24 src.avi");
  ExpectParts("src.avi", {{{"--frames", "50-53"}, 50, 4}, {{"--frames", "95"}, 95, 1}});
  Ffmpeg(
      "-f lavfi -i testsrc2=size=96x64:rate=24:duration=4 -c:v libx264 -g 24 -bf 2 "
      "-pix_fmt yuv420p src.h264");
  ExpectParts("src.h264", {{{"--frames", "50-53"}, 50, 4}});
  const auto times = FrameTimes("whole.mkv");
  ASSERT_EQ(times.size(), 96u);
  EXPECT_NEAR(times[95], 95 * 1000 / 24, 1);
  const std::string megamind = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
  if (fs::exists(megamind)) ExpectParts(megamind, {{{"--frames", "150-151"}, 150, 2}});
}

// Variable rate (every third frame after the first second dropped): a part by time holds the
// frames whose times lie in it, with their own spacing.
TEST_F(ClipSeekTest, VariableRateByTime) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=96x64:rate=24:duration=4 "
      "-vf \"select='lt(n\\,24)+not(eq(mod(n\\,3)\\,0))'\" -fps_mode vfr -c:v libx264 -g 30 "
      "-pix_fmt yuv420p src.mp4");
  const auto times = FrameTimes("src.mp4");
  ASSERT_GT(times.size(), 60u);
  // The first frame at or after 2.5 s, and the number of frames from there up to 3.5 s.
  size_t first = 0, count = 0;
  while (times[first] < 2500) ++first;
  while (first + count < times.size() && times[first + count] < 3500) ++count;
  ExpectParts("src.mp4", {{{"--start", "2.5", "--duration", "1"}, first, count}});
}

}  // namespace
}  // namespace clitest
