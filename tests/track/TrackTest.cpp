// Tracking on clips whose subject moves along a path the test knows: a patch of one photograph
// over another (blurred, with noise on every frame), a pan and zoom over a photograph, an
// anamorphic clip, a face panned across a shot. Every frame's key is compared with the truth.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

#include "TrackClips.h"
#include "VideoSupport.h"
#include "cli/track/Track.h"

namespace clitest {
namespace {

struct PathCase {
  const char* name;
  int width, height;  // the layer
  int frames;
  std::string input;                // ffmpeg's inputs and filter graph, its output labelled [v]
  std::function<Point(int)> truth;  // layer pixels
  std::vector<std::string> args;    // --box, --method, ...
  int at = 0;                       // the frame tracking starts from
};

class TrackTest : public VideoTest {
 protected:
  void MakeClip(const std::string& name, const std::string& input, int frames,
                const std::string& tail = "") const {
    Ffmpeg(input + tail + "[v]\" -map \"[v]\" -frames:v " + std::to_string(frames) +
           " -c:v libx264 -crf 16 -pix_fmt yuv420p '" + name + "'");
  }
  static std::vector<Point> Origins(const json& preset) {
    std::vector<Point> p;
    if (!preset.contains("origin") || !preset["origin"].is_array()) return p;
    for (const json& k : preset["origin"])
      p.push_back({k["value"][0].get<double>(), k["value"][1].get<double>()});
    return p;
  }
  json ReadPreset(const std::string& name) const {
    std::ifstream in(Path(name));
    return json::parse(in, nullptr, false);
  }
  // Mean and worst distance of the keys from the truth in the picture's square pixels (a
  // layer pixel is PAR of them wide).
  static std::pair<double, double> Errors(const std::vector<Point>& keys,
                                          const std::function<Point(int)>& truth, double par = 1) {
    double sum = 0, worst = 0;
    for (size_t f = 0; f < keys.size(); ++f) {
      const Point t = truth(static_cast<int>(f));
      const double e = std::hypot((keys[f].x - t.x) * par, keys[f].y - t.y);
      sum += e, worst = std::max(worst, e);
    }
    return {keys.empty() ? 0 : sum / keys.size(), worst};
  }
};

TEST_F(TrackTest, EveryFrameStaysWithinTwoPercentOfTheWidthOfTheTruth) {
  const std::vector<PathCase> cases = {
      {"patch on a curve, 1280x720, csrt",
       1280,
       720,
       64,
       PatchOver("Dune.jpg", 1280, 720, 200, 64, 640, 300, 360, 150),
       CurveTruth(64, 640, 300, 360, 150),
       {"--box", "200x200"}},
      {"both ways from frame 24, kcf",
       1280,
       720,
       64,
       PatchOver("Dune.jpg", 1280, 720, 200, 64, 640, 300, 360, 150),
       CurveTruth(64, 640, 300, 360, 150),
       {"--box", "200x200", "--backward", "--method", "kcf"},
       24},
      {"patch on a curve over a busy photograph, 1920x1080, csrt",
       1920,
       1080,
       48,
       PatchOver("Garden.jpg", 1920, 1080, 240, 48, 960, 400, 540, 200),
       CurveTruth(48, 960, 400, 540, 200),
       {"--box", "240x240"}},
      {"patch on a curve, 1920x1080, kcf",
       1920,
       1080,
       48,
       PatchOver("Dune.jpg", 1920, 1080, 240, 48, 960, 400, 540, 200),
       CurveTruth(48, 960, 400, 540, 200),
       {"--box", "240x240", "--method", "kcf"}},
      // Composed in square pixels at 1920x1080 and squeezed onto 960x1080 pixels twice as
      // wide as tall: the keys are in the layer's pixels, half the picture's x.
      {"anamorphic, pixel aspect 2",
       960,
       1080,
       48,
       PatchOver("GreenMeadow.jpg", 1920, 1080, 200, 48, 960, 400, 540, 200) +
           ",scale=960:1080,setsar=2",
       CurveTruth(48, 960, 400, 540, 200, 0.5),
       {"--box", "100x200"}},
      // zoompan crops iw/zoom x ih/zoom at (x, y) and scales that to the frame: a point P
      // lands on (P - (x, y)) * zoom. The ladybird is at (898, 370).
      {"pan and zoom over a photograph",
       1280,
       720,
       64,
       "-loop 1 -i '" + kPhotos +
           "LadyBird.jpg' -filter_complex \"[0]scale=1280:720,zoompan=z='1+0.004*on':x='2*on':"
           "y='on':d=1:s=1280x720,noise=alls=6:allf=t",
       [](int f) {
         const double z = 1 + 0.004 * f;
         return Point{(898 - 2.0 * f) * z, (370 - 1.0 * f) * z};
       },
       {"--box", "160x120", "--scale"}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClip("clip.mp4", c.input, c.frames);
    const Point start = c.truth(c.at);
    std::vector<std::string> args = {"track",
                                     "clip.mp4",
                                     "--at",
                                     std::to_string(std::lround(start.x)) + "," +
                                         std::to_string(std::lround(start.y)) + "@" +
                                         std::to_string(c.at),
                                     "--save-preset",
                                     "follow.json",
                                     "--force"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << Describe(r);
    const json preset = ReadPreset("follow.json");
    const std::vector<Point> keys = Origins(preset);
    ASSERT_EQ(keys.size(), static_cast<size_t>(c.frames));
    const double par = c.width == 960 ? 2 : 1;
    const auto [mean, worst] = Errors(keys, c.truth, par);
    const double bound = 0.02 * c.width * par;  // 2 % of the layer's width
    std::printf("[ track    ] %s: mean %.1f px, worst %.1f px (bound %.1f)\n", c.name, mean, worst,
                bound);
    EXPECT_LE(worst, bound);
    for (size_t f = 0; f < keys.size(); ++f) {
      const Point t = c.truth(static_cast<int>(f));
      EXPECT_LE(std::hypot((keys[f].x - t.x) * par, keys[f].y - t.y), bound) << "frame " << f;
    }
    if (std::find(c.args.begin(), c.args.end(), "--scale") != c.args.end()) {
      // The zoom grows by a quarter over the clip; width and height follow it.
      const json& w = preset["width"];
      ASSERT_TRUE(w.is_array() && w.size() == keys.size());
      const double grown = w.back()["value"].get<double>() / w.front()["value"].get<double>();
      EXPECT_NEAR(grown, 1 + 0.004 * (c.frames - 1), 0.15);
    }
  }
}

// A numbered sequence is read through the image library, at its own frame numbers.
TEST_F(TrackTest, ASequenceTracksBothWaysAtItsOwnFrameNumbers) {
  const std::function<Point(int)> truth = CurveTruth(64, 640, 300, 360, 150);
  Ffmpeg(PatchOver("Dune.jpg", 1280, 720, 200, 64, 640, 300, 360, 150) +
         "[v]\" -map \"[v]\" -frames:v 16 -start_number 1001 's.%04d.png'");
  const Point start = truth(8);
  const Result r = Ovalith(
      {"track", "s.####.png", "--frames", "1001-1016", "--at",
       std::to_string(std::lround(start.x)) + "," + std::to_string(std::lround(start.y)) + "@1009",
       "--backward", "--box", "200x200", "--save-preset", "s.json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const json preset = ReadPreset("s.json");
  ASSERT_EQ(preset["origin"].size(), 16u);
  EXPECT_EQ(preset["origin"].front()["frame"], 1001);
  EXPECT_EQ(preset["origin"].back()["frame"], 1016);
  EXPECT_LE(Errors(Origins(preset), truth).second, 0.02 * 1280);
}

// The patch leaves the picture on the right, or another photograph covers it from frame 25.
TEST_F(TrackTest, ALostTrackStopsTheKeysAndNamesTheFrameUnlessKeepGoingHoldsThem) {
  struct LostCase {
    const char* name;
    std::string overlay;  // after the patch's overlay
    int minLost, maxLost;
    std::function<Point(int)> truth;
  };
  const std::string patch = "-loop 1 -i '" + kPhotos + "Dune.jpg' -loop 1 -i '" + kPhotos +
                            "LadyBird.jpg' -loop 1 -i '" + kPhotos +
                            "Wood.jpg' -filter_complex \"[0]scale=1280:720,setsar=1[bg];"
                            "[1]scale=1280:720,crop=160:160:818:290[p];";
  const std::vector<LostCase> cases = {
      {"leaves the picture", patch + "[bg][p]overlay=x='900+14*n-80':y=280", 14, 28,
       [](int f) {
         return Point{900 + 14.0 * (f + 1), 360};
       }},
      {"covered",
       patch + "[2]scale=1280:720,crop=320:320:400:200[c];[bg][p]overlay=x='500+4*n-80':y=280[m];"
               "[m][c]overlay=x=430:y=200:enable='gte(n,25)'",
       25, 25,
       [](int f) {
         return Point{500 + 4.0 * (f + 1), 360};
       }},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClip("lost.mp4", c.overlay, 48);
    const Point t0 = c.truth(0);
    const std::vector<std::string> base = {
        "track",
        "lost.mp4",
        "--at",
        std::to_string(std::lround(t0.x)) + "," + std::to_string(std::lround(t0.y)),
        "--box",
        "160x160",
        "--save-preset",
        "lost.json",
        "--force"};
    const Result r = Ovalith(base);
    ASSERT_EQ(r.code, 1) << Describe(r);
    const size_t at = r.err.find("lost on frame ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const int lost = std::stoi(r.err.substr(at + 14));
    EXPECT_GE(lost, c.minLost);
    EXPECT_LE(lost, c.maxLost);
    EXPECT_NE(r.err.find("keys end at frame " + std::to_string(lost - 1)), std::string::npos)
        << r.err;
    const std::vector<Point> keys = Origins(ReadPreset("lost.json"));
    ASSERT_EQ(keys.size(), static_cast<size_t>(lost));
    EXPECT_LE(Errors(keys, c.truth).second, 0.02 * 1280);

    std::vector<std::string> keep = base;
    keep.push_back("--keep-going");
    const Result k = Ovalith(keep);
    ASSERT_EQ(k.code, 0) << Describe(k);
    EXPECT_NE(k.err.find("lost on frame " + std::to_string(lost)), std::string::npos) << k.err;
    const std::vector<Point> held = Origins(ReadPreset("lost.json"));
    ASSERT_EQ(held.size(), 48u);
    for (size_t f = static_cast<size_t>(lost); f < held.size(); ++f) {
      EXPECT_EQ(held[f].x, keys.back().x) << "frame " << f;
      EXPECT_EQ(held[f].y, keys.back().y) << "frame " << f;
    }
  }
}

// Another photograph covers the patch for six frames from frame 26: the search finds it when it
// comes out, the frames between are bridged along its steady motion and named on stderr, and
// every key stays on the truth. With --search 0 there is no search: the track ends at 26.
TEST_F(TrackTest, ASubjectCoveredForAFewFramesIsFoundAgainAndTheFramesBetweenBridged) {
  MakeClip(
      "covered.mp4",
      "-loop 1 -i '" + kPhotos + "Dune.jpg' -loop 1 -i '" + kPhotos + "LadyBird.jpg' -loop 1 -i '" +
          kPhotos +
          "Wood.jpg' -filter_complex \"[0]scale=1280:720,setsar=1[bg];"
          "[1]scale=1280:720,crop=160:160:818:290[p];[2]scale=1280:720,crop=320:320:400:200[c];"
          "[bg][p]overlay=x='400+6*n-80':y=280[m];[m][c]overlay=x='240+6*n':y=200:"
          "enable='between(n,26,31)'",
      48);
  const auto truth = [](int f) { return Point{400 + 6.0 * (f + 1), 360}; };
  const std::vector<std::string> args = {"track",   "covered.mp4",   "--at",        "406,360",
                                         "--box",   "160x160",       "--method",    "kcf",
                                         "--force", "--save-preset", "covered.json"};
  const Result r = Ovalith(args);
  ASSERT_EQ(r.code, 0) << Describe(r);
  const size_t at = r.err.find(" bridged: the subject was lost there and found again on frame ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::vector<Point> keys = Origins(ReadPreset("covered.json"));
  ASSERT_EQ(keys.size(), 48u);
  const auto [mean, worst] = Errors(keys, truth);
  std::printf("[ track    ] covered for 6 frames: %s; mean %.1f px, worst %.1f px\n",
              r.err.substr(r.err.rfind("frames ", at), at - r.err.rfind("frames ", at)).c_str(),
              mean, worst);
  EXPECT_LE(worst, 0.02 * 1280);

  std::vector<std::string> none = args;
  none.insert(none.end(), {"--search", "0"});
  const Result n = Ovalith(none);
  EXPECT_EQ(n.code, 1) << Describe(n);
  EXPECT_NE(n.err.find("lost on frame 26"), std::string::npos) << n.err;
  EXPECT_EQ(n.err.find("bridged"), std::string::npos) << n.err;
}

#ifdef FACE_PHOTO
// OpenCV's messi5.jpg at 822 pixels wide panned across Dune.jpg: the face's centre sits at
// (367, 169) of the photograph so scaled. The crowd behind holds a larger false face, which
// must not win; with noise and without.
TEST_F(TrackTest, RenderFollowFaceKeysTheWindowOnTheFaceThroughTheShot) {
  for (const char* noise : {",noise=alls=6:allf=t", ""}) {
    SCOPED_TRACE(*noise ? "with noise" : "clean");
    MakeClip("face.mp4",
             "-loop 1 -i '" + kPhotos +
                 "Dune.jpg' -loop 1 -i '" FACE_PHOTO
                 "' -filter_complex \"[0]scale=1280:720,setsar=1[bg];[1]scale=822:-2[f];"
                 "[bg][f]overlay=x='40+6*n':y='100+2*n'" +
                 std::string(noise),
             48);
    const Result r = Ovalith({"render", "face.mp4", "out.mp4", "--preset", kVignette, "--follow",
                              "face", "--save-preset", "used.json", "--force"});
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_EQ(FrameTimes("out.mp4").size(), 48u);
    const std::vector<Point> keys = Origins(ReadPreset("used.json"));
    ASSERT_EQ(keys.size(), 48u);
    // overlay's n is the clip's frame + 1 here too.
    const auto truth = [](int f) {
      return Point{40 + 6.0 * (f + 1) + 367, 100 + 2.0 * (f + 1) + 169};
    };
    const auto [mean, worst] = Errors(keys, truth);
    std::printf("[ track    ] face%s: mean %.1f px, worst %.1f px (bound %.1f)\n",
                *noise ? " with noise" : "", mean, worst, 0.02 * 1280);
    EXPECT_LE(worst, 0.02 * 1280);
  }
}
#else
TEST_F(TrackTest, RenderFollowFaceKeysTheWindowOnTheFaceThroughTheShot) {
  GTEST_SKIP() << "no face photograph (messi5.jpg of Debian's opencv-doc) when this was built: "
                  "run scripts/install-deps.sh and configure again";
}
#endif

TEST_F(TrackTest, BadInputIsRefusedWithAClearMessage) {
  MakeClip("dune.mp4",
           "-loop 1 -i '" + kPhotos + "Dune.jpg' -filter_complex \"[0]scale=640:360,setsar=1", 6);
  struct Bad {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const std::vector<Bad> cases = {
      {{"track", "dune.mp4", "--at", "700,100", "--save-preset", "o.json"},
       2,
       "lies outside the layer (640x360 pixels)"},
      {{"track", "dune.mp4", "--at", "300,100", "--box", "700x100", "--save-preset", "o.json"},
       2,
       "is larger than the layer"},
      {{"track", kPhotos + "Dune.jpg", "--at", "300,100", "--save-preset", "o.json"},
       2,
       "is a still image"},
      {{"track", "dune.mp4", "--at", "300;100", "--save-preset", "o.json"}, 2, "expected X,Y"},
      {{"track", "dune.mp4", "--at", "300,100", "--method", "mosse", "--save-preset", "o.json"},
       2,
       "expected csrt or kcf"},
      {{"render", "dune.mp4", "out.mp4", "--follow", "face"}, 1, "no face found on frame 0"},
      {{"render", "dune.mp4", "out.mp4", "--follow", "300,100", "--follow-method", "mosse"},
       2,
       "--follow-method mosse: expected csrt or kcf"},
      {{"render", "dune.mp4", "out.mp4", "--follow", "300,100", "--follow-box", "200"},
       2,
       "--follow-box 200: expected WIDTHxHEIGHT"},
      {{"render", "dune.mp4", "out.mp4", "--follow", "300,100", "--follow-box", "700x100"},
       2,
       "--follow-box 700x100 is larger than the layer (640x360 pixels)"},
      {{"render", "dune.mp4", "out.mp4", "--follow", "face", "--follow-box", "100x100"},
       2,
       "with --follow face the box is the face found"},
      {{"render", "dune.mp4", "out.mp4", "--follow-method", "kcf"}, 2, "goes with --follow"},
  };
  for (const Bad& c : cases) {
    const Result r = Ovalith(c.args);
    EXPECT_EQ(r.code, c.code) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
  }
  EXPECT_FALSE(fs::exists(Path("o.json")));
  EXPECT_FALSE(fs::exists(Path("out.mp4")));

  // Given right, they are used: the still picture's patch stays where it is.
  const Result r =
      Ovalith({"render", "dune.mp4", "out.mp4", "--follow", "300,100", "--follow-method", "kcf",
               "--follow-box", "120x80", "--save-preset", "used.json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const std::vector<Point> keys = Origins(ReadPreset("used.json"));
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_LE(Errors(keys, [](int) { return Point{300, 100}; }).second, 2);
}

// Frames narrower than swscale's vectors: the conversion for tracking writes whole vectors at
// the end of each row, which a buffer of exactly 4 x w x h bytes does not hold (a bad free, a
// crash or a hang here, an overrun under AddressSanitizer). Boxes below the smallest patch are
// usage errors, as is a start past the clip's last frame.
TEST_F(TrackTest, TinyClipsTrackOrAreRefusedAsUsageErrors) {
  for (const char* size : {"2x2", "6x6", "8x200", "12x12"})
    Ffmpeg(std::string("-f lavfi -i testsrc2=size=") + size +
           ":rate=24 -frames:v 12 -pix_fmt yuv420p -c:v ffv1 t" + size + ".mkv");
  struct Tiny {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  std::vector<Tiny> cases;
  for (const char* method : {"kcf", "csrt"}) {
    const auto track = [&](const std::string& clip, const std::string& at, const std::string& box) {
      std::vector<std::string> a = {"track", clip,           "--at",          at,       "--method",
                                    method,  "--keep-going", "--save-preset", "o.json", "--force"};
      if (!box.empty()) a.insert(a.end(), {"--box", box});
      return a;
    };
    cases.push_back({track("t2x2.mkv", "1,1", "2x2"), 2, "(2x2 pixels) is too small to track"});
    cases.push_back({track("t6x6.mkv", "3,3", ""), 2, "is too small to track"});
    cases.push_back({track("t8x200.mkv", "4,100", "2x2"), 2, "--box 2x2 is too small to follow"});
    cases.push_back({track("t8x200.mkv", "4,100", "8x8"), 0, "12 keys of origin"});
    cases.push_back({track("t12x12.mkv", "6,6", ""), 2, "give at least --box 8x8"});
    cases.push_back({track("t12x12.mkv", "6,6", "12x12"), 0, "12 keys of origin"});
    cases.push_back({track("t12x12.mkv", "6,6@11", "12x12"), 0, "1 keys of origin"});
    cases.push_back({track("t12x12.mkv", "6,6@12", "12x12"), 2, "lies past the last frame (11)"});
  }
  cases.push_back(
      {{"render", "t12x12.mkv", "out.mkv", "--follow", "6,6", "--follow-box", "12x12", "--force"},
       0,
       ""});
  cases.push_back(
      {{"render", "t12x12.mkv", "out.mkv", "--follow", "6,6", "--follow-box", "4x4", "--force"},
       2,
       "--follow-box 4x4 is too small to follow"});
  cases.push_back({{"render", "t12x12.mkv", "out.mkv", "--follow", "6,6@12", "--force"},
                   2,
                   "lies past the last frame (11)"});
  cases.push_back(
      {{"render", "t12x12.mkv", "out.mkv", "--follow", "face", "--force"}, 1, "no face found"});
  for (const Tiny& c : cases) {
    const Result r = Ovalith(c.args);
    EXPECT_EQ(r.code, c.code) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
  }
}

// A raw H.264 stream has no index to seek by, and this one changes size on frame 6: a start
// late in it (and the backward run from there) reads it from its first frame.
TEST_F(TrackTest, ARawStreamWhoseFramesChangeSizeTracksBackFromALateFrame) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=320x240:rate=24 -frames:v 6 -c:v libx264 -pix_fmt yuv420p "
      "a.h264");
  Ffmpeg(
      "-f lavfi -i testsrc2=size=160x120:rate=24 -frames:v 6 -c:v libx264 -pix_fmt yuv420p "
      "b.h264");
  {
    std::ofstream out(Path("ab.h264"), std::ios::binary);
    for (const char* part : {"a.h264", "b.h264"}) out << std::ifstream(Path(part)).rdbuf();
  }
  for (const char* clip : {"a.h264", "ab.h264"}) {
    SCOPED_TRACE(clip);
    const Result r = Ovalith(
        {"track", clip, "--at", "160,120@" + std::string(clip[1] == 'b' ? "7" : "4"), "--backward",
         "--box", "120x120", "--keep-going", "--save-preset", "o.json", "--force"});
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_EQ(r.err.find("holds no video frame"), std::string::npos) << r.err;
    EXPECT_EQ(Origins(ReadPreset("o.json")).size(), clip[1] == 'b' ? 12u : 6u);
  }
}

// A run of a clip's frames that starts late (a chunk of a backward run) seeks to the key frame
// before it: a long-GOP clip with B-frames hands over the very frames decoding from the start
// does, at the same numbers.
TEST_F(TrackTest, AClipReadFromLateFramesEqualsTheSameFramesReadFromTheStart) {
  Ffmpeg(
      "-f lavfi -i testsrc2=size=320x180:rate=24 -frames:v 48 -pix_fmt yuv420p -c:v libx264 "
      "-g 12 -bf 2 gop.mp4");
  const std::unique_ptr<ovalith::track::FrameSource> clip =
      ovalith::track::OpenClip(Path("gop.mp4"), 1, 0);
  std::vector<std::vector<unsigned char>> whole;
  clip->Read(0, -1, [&](long long f, const ovalith::Image& img) {
    EXPECT_EQ(f, static_cast<long long>(whole.size()));
    whole.push_back(img.bytes);
    return true;
  });
  ASSERT_EQ(whole.size(), 48u);
  for (const auto& [from, to] : std::vector<std::pair<long long, long long>>{
           {30, 40}, {13, 13}, {12, 12}, {11, 11}, {1, 5}, {44, 47}, {36, 47}}) {
    SCOPED_TRACE("frames " + std::to_string(from) + "-" + std::to_string(to));
    long long next = from;
    const long long last = clip->Read(from, to, [&](long long f, const ovalith::Image& img) {
      EXPECT_EQ(f, next++);
      EXPECT_TRUE(img.bytes == whole[static_cast<size_t>(f)]) << "frame " << f;
      return true;
    });
    EXPECT_EQ(last, to);
  }
}

TEST_F(TrackTest, InfoOnAPresetCountsTheKeysOfEachParameter) {
  std::ofstream(Path("keys.json"))
      << R"({"origin": [{"frame": 3, "value": [10, 20]}, {"frame": 9, "value": [30, 40]},
              {"frame": 40, "value": [50, 60]}], "feather": 250})";
  const Result r = Ovalith({"info", "keys.json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("origin             3 keys, frames 3-40"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("feather            250\n"), std::string::npos) << r.out;
  const Result j = Ovalith({"info", "keys.json", "--json"});
  ASSERT_EQ(j.code, 0) << Describe(j);
  const json doc = json::parse(j.out);
  EXPECT_EQ(doc["origin"], json({{"keys", 3}, {"first", 3}, {"last", 40}}));
}

}  // namespace
}  // namespace clitest

namespace clitest {
namespace {

const std::string kOpencvData = "/usr/share/doc/opencv-doc/examples/data/";

// vtest.avi (768x576, 10 frames a second, a still camera): two walkers over their whole time in
// the picture, their torsos' centres read off the frames by eye (crops around each, every two
// to three frames, every frame where they enter and leave), interpolated in between:
// - the man in the blue jacket comes in on the right at frame 656, walks behind the lamp post
//   (frames 681-688), passes the man in the black jacket (705-712) and leaves on the left at 742;
// - the man in the black jacket and jeans comes in on the right at 571, passes a man in black
//   going the other way (587-597), walks behind the sign (626-635), passes a bald man in a
//   black jacket and jeans going the other way (666-678), turns back at 688, passes the man in
//   the blue jacket and then one in a red and navy jacket (719-731), walks behind the lamp post
//   again (750-755) and is still walking, beside the bald man, at the clip's last frame (794).
// `others`: where other people are while one of the walkers passes them (the other walker's
// truth, and the men in black read the same way); a key there must lie nearer its walker.
// `within`: the frames each method keeps within the bound, as this tracker has them less 5 %
// (the trackers' arithmetic differs a little from one processor to another; the per-frame
// errors are printed); the default method keeps at least 95 % of a whole time, never nearer
// another person.
struct Walker {
  const char* name;
  std::string at;  // where the track starts: a frame with the walker in the open
  std::vector<std::pair<int, Point>> truth;
  std::vector<std::pair<int, Point>> others;
  struct Reached {
    const char* method;
    int within;
    int everyTo = -1;  // every frame from the first to this one within the bound (-1: none)
  };
  std::vector<Reached> reached;
  bool whole = true;  // over its whole time in the picture: held to 95 % within the bound
  int first() const { return truth.front().first; }
  int last() const { return truth.back().first; }
  Point At(int f) const {
    for (size_t i = 1; i < truth.size(); ++i)
      if (f <= truth[i].first) {
        const auto& [f0, a] = truth[i - 1];
        const auto& [f1, b] = truth[i];
        const double t = static_cast<double>(f - f0) / (f1 - f0);
        return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
      }
    return truth.back().second;
  }
};

const std::vector<std::pair<int, Point>> kBlueJacket = {
    {656, {753, 352}}, {660, {706, 346}}, {663, {666, 334}}, {666, {629, 325}}, {669, {593, 315}},
    {672, {564, 310}}, {675, {528, 300}}, {678, {491, 294}}, {681, {456, 286}}, {684, {426, 277}},
    {687, {392, 270}}, {690, {367, 264}}, {696, {325, 253}}, {699, {302, 244}}, {702, {273, 239}},
    {705, {251, 235}}, {711, {207, 224}}, {714, {192, 222}}, {717, {169, 217}}, {720, {147, 215}},
    {723, {126, 212}}, {726, {100, 210}}, {729, {78, 208}},  {731, {72, 207}},  {733, {62, 206}},
    {735, {49, 205}},  {737, {43, 204}},  {740, {24, 203}},  {742, {12, 202}}};
const std::vector<std::pair<int, Point>> kJeans = {
    {571, {753, 275}}, {573, {744, 274}}, {575, {737, 272}}, {580, {701, 262}}, {585, {673, 254}},
    {590, {639, 247}}, {594, {618, 247}}, {597, {597, 243}}, {600, {583, 236}}, {603, {563, 230}},
    {606, {544, 226}}, {609, {530, 223}}, {612, {511, 216}}, {615, {498, 213}}, {618, {482, 208}},
    {621, {464, 204}}, {624, {456, 200}}, {627, {444, 197}}, {630, {428, 194}}, {633, {413, 191}},
    {636, {401, 190}}, {639, {386, 188}}, {642, {374, 186}}, {645, {360, 186}}, {648, {341, 186}},
    {651, {327, 185}}, {654, {312, 186}}, {657, {303, 185}}, {660, {283, 183}}, {663, {273, 184}},
    {666, {258, 183}}, {669, {245, 185}}, {672, {230, 186}}, {675, {214, 182}}, {678, {201, 182}},
    {681, {182, 184}}, {684, {173, 184}}, {687, {164, 187}}, {690, {166, 189}}, {693, {172, 192}},
    {696, {179, 195}}, {699, {195, 196}}, {702, {211, 197}}, {705, {221, 198}}, {711, {246, 208}},
    {714, {252, 208}}, {717, {265, 211}}, {720, {275, 215}}, {726, {300, 213}}, {729, {305, 217}},
    {732, {327, 227}}, {735, {339, 227}}, {738, {351, 234}}, {741, {358, 237}}, {744, {379, 241}},
    {749, {401, 240}}, {752, {418, 243}}, {755, {442, 246}}, {758, {459, 250}}, {761, {470, 252}},
    {764, {487, 255}}, {767, {504, 258}}, {770, {521, 261}}, {773, {542, 264}}, {776, {559, 267}},
    {779, {577, 270}}, {782, {595, 273}}, {785, {607, 277}}, {788, {617, 290}}, {791, {628, 296}},
    {794, {642, 300}}};

std::vector<std::pair<int, Point>> During(const std::vector<std::pair<int, Point>>& truth, int from,
                                          int to) {
  std::vector<std::pair<int, Point>> part;
  for (const auto& p : truth)
    if (p.first >= from && p.first <= to) part.push_back(p);
  return part;
}

const std::vector<Walker>& Walkers() {
  static const std::vector<Walker> walkers = [] {
    std::vector<Walker> w = {
        {"in the blue jacket",
         "666,334@663",
         kBlueJacket,
         During(kJeans, 699, 714),
         {{"csrt", 82}, {"kcf", 82}}},
        {"in the black jacket and jeans",
         "701,262@580",
         kJeans,
         {{594, {661, 233}},
          {597, {671, 237}},
          {675, {255, 187}},
          {678, {276, 188}},
          {681, {293, 190}}},
         {{"csrt", 212}, {"kcf", 196}}},
        // Two men in black from the first frame to 145, read by eye every two to ten frames:
        // the first walks in from the right, slows and turns back behind the lamp post (24-36)
        // and walks behind the sign's top to stand there (from 56); the second walks in from the
        // left, stops face to face with a man in jeans (28-34) and stands at the sign's left edge
        // while people pass in front of him. CSRT's box slides down the first onto the post as
        // he turns: he is lost on frame 27, found again off his path as he walks off (43), and
        // lost behind the sign (51) and held beside it (KCF holds him from 49, by the sign); the
        // second, standing, is held where he stands and neither is taken for those who pass.
        // From frame 56 the first stands hidden behind the sign and is held 35-39 px from where
        // he was read there (by eye, fifty frames apart, against a bound of 38.4 px): a count of
        // those frames rides on a pixel, so CSRT's floor is every frame to 55, where he was
        // followed and found again, less 5 %.
        {"turning behind the lamp post",
         "663,277",
         {{0, {663, 277}},   {5, {618, 274}},   {10, {568, 273}}, {15, {512, 264}},
          {20, {458, 270}},  {22, {445, 268}},  {24, {430, 262}}, {26, {420, 258}},
          {28, {415, 255}},  {30, {412, 252}},  {32, {415, 250}}, {34, {415, 248}},
          {36, {425, 240}},  {38, {438, 232}},  {40, {448, 225}}, {42, {453, 218}},
          {44, {455, 212}},  {46, {455, 208}},  {48, {453, 204}}, {50, {445, 202}},
          {52, {438, 205}},  {54, {420, 210}},  {56, {415, 212}}, {60, {415, 215}},
          {110, {418, 218}}, {115, {430, 220}}, {145, {440, 220}}},
         {},
         {{"csrt", 53, 52}, {"kcf", 85}},
         false},
        {"standing among the passers-by",
         "270,263",
         {{0, {270, 263}},
          {10, {326, 250}},
          {20, {354, 232}},
          {30, {367, 222}},
          {32, {390, 220}},
          {34, {401, 220}},
          {36, {406, 220}},
          {40, {410, 220}},
          {45, {413, 218}},
          {50, {416, 215}},
          {145, {415, 215}}},
         {},
         {{"csrt", 138}, {"kcf", 138}},
         false},
    };
    for (const auto& p : During(kBlueJacket, 699, 714)) w[1].others.push_back(p);
    return w;
  }();
  return walkers;
}

// Through the lamp post, the sign and the people they pass, each walker is followed or bridged
// and found again, never taken for another.
TEST_F(TrackTest, WalkersOnARealShotAreFollowedThroughOcclusions) {
  const std::string clip = kOpencvData + "vtest.avi";
  if (!fs::exists(clip)) GTEST_SKIP() << "no " << clip << " (Debian's opencv-doc)";
  const double bound = 0.05 * 768;
  for (const Walker& w : Walkers()) {
    const int frames = w.last() - w.first() + 1;
    for (const Walker::Reached& reached : w.reached) {
      SCOPED_TRACE(std::string(w.name) + ", " + reached.method);
      const Result r = Ovalith({"track", clip, "--at", w.at, "--box", "40x90", "--method",
                                reached.method, "--backward", "--keep-going", "--frames",
                                std::to_string(w.first()) + "-" + std::to_string(w.last()),
                                "--save-preset", "w.json", "--force"});
      ASSERT_EQ(r.code, 0) << Describe(r);
      const std::vector<Point> keys = Origins(ReadPreset("w.json"));
      ASSERT_EQ(keys.size(), static_cast<size_t>(frames));
      std::string errors;
      int within = 0, everyTo = w.first() - 1;
      double worst = 0;
      for (int i = 0; i < frames; ++i) {
        const Point t = w.At(w.first() + i);
        const double e = std::hypot(keys[i].x - t.x, keys[i].y - t.y);
        errors += " " + std::to_string(std::lround(e));
        within += e <= bound;
        if (e <= bound && everyTo == w.first() + i - 1) everyTo = w.first() + i;
        worst = std::max(worst, e);
      }
      // Frames bridged: "frames A-B bridged" on stderr, once for each run.
      long bridged = 0;
      for (size_t at = r.err.find("frames "); at != std::string::npos;
           at = r.err.find("frames ", at + 1)) {
        int a = 0, b = 0, n = 0;
        if (std::sscanf(r.err.c_str() + at, "frames %d-%d bridged%n", &a, &b, &n) == 2 && n > 0)
          bridged += b - a + 1;
      }
      std::printf(
          "[ track    ] vtest walker %s, %s: %d of %d frames within %.0f px (every frame to %d), "
          "worst %.0f px, %ld bridged; errors%s\n",
          w.name, reached.method, within, frames, bound, everyTo, worst, bridged, errors.c_str());
      EXPECT_GE(within, reached.within);
      EXPECT_GE(everyTo, reached.everyTo);
      if (std::string(reached.method) != "csrt") continue;
      if (w.whole) {
        EXPECT_GE(within, 0.95 * frames);
      }
      for (const auto& [f, other] : w.others) {
        const Point k = keys[f - w.first()], t = w.At(f);
        EXPECT_LT(std::hypot(k.x - t.x, k.y - t.y), std::hypot(k.x - other.x, k.y - other.y))
            << "frame " << f << ": the key lies nearer another person";
      }
    }
  }
}

// Megamind.avi: a face from frame 45, cuts before frames 98 (to the other face), 154 (back)
// and 200 (the other face, closer). A cut ends the track; across cuts the face is found again
// at 154 and never taken for the other one; keys never pass the clip's last frame (269).
TEST_F(TrackTest, ACutEndsTheTrackOrIsCrossedToTheSameFace) {
  const std::string clip = kOpencvData + "Megamind.avi";
  if (!fs::exists(clip)) GTEST_SKIP() << "no " << clip << " (Debian's opencv-doc)";
  const Result r =
      Ovalith({"track", clip, "--at", "face@45", "--save-preset", "m.json", "--force"});
  EXPECT_EQ(r.code, 1) << Describe(r);
  EXPECT_NE(r.err.find("lost on frame 98: a cut"), std::string::npos) << r.err;
  std::vector<Point> keys = Origins(ReadPreset("m.json"));
  EXPECT_EQ(keys.size(), 53u);  // 45-97

  const Result a = Ovalith({"track", clip, "--at", "face@45", "--across-cuts", "--keep-going",
                            "--save-preset", "m.json", "--force"});
  ASSERT_EQ(a.code, 0) << Describe(a);
  EXPECT_NE(a.err.find("frames 98-153 bridged"), std::string::npos) << a.err;
  EXPECT_NE(a.err.find("found again on frame 154"), std::string::npos) << a.err;
  EXPECT_NE(a.err.find("lost on frame 200: a cut"), std::string::npos) << a.err;
  const json preset = ReadPreset("m.json");
  EXPECT_EQ(preset["origin"].back()["frame"], 269);
  keys = Origins(preset);
  ASSERT_EQ(keys.size(), 225u);  // 45-269
  // Her face lies left of x = 400 in both her shots; his, in his, right of 420.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_LT(keys[i].x, 400) << "frame " << 45 + i;
  for (size_t i = 200 - 45; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].x, keys[199 - 45].x) << "frame " << 45 + i;
    EXPECT_EQ(keys[i].y, keys[199 - 45].y) << "frame " << 45 + i;
  }

  // render --follow with --keep-going renders the frames past the loss, the window held.
  const Result k =
      Ovalith({"render", clip, "out.mp4", "--preset", kVignette, "--follow", "face@45", "--frames",
               "40-110", "--keep-going", "--save-preset", "used.json", "--force"});
  ASSERT_EQ(k.code, 0) << Describe(k);
  EXPECT_NE(k.err.find("lost on frame 98: a cut"), std::string::npos) << k.err;
  EXPECT_EQ(FrameTimes("out.mp4").size(), 71u);
  const Result n =
      Ovalith({"render", clip, "out2.mp4", "--follow", "face@45", "--frames", "40-110", "--force"});
  EXPECT_EQ(n.code, 1) << Describe(n);
  EXPECT_NE(n.err.find("nothing was rendered"), std::string::npos) << n.err;
  EXPECT_FALSE(fs::exists(Path("out2.mp4")));
}

}  // namespace
}  // namespace clitest
