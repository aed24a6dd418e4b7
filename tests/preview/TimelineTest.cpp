// The preview on a clip or a sequence: the frame on screen, keys put and taken on it, a drag
// or an edit of a keyed value writing a key there, and what a render shows at a frame between
// keys (bit for bit the same frame rendered with its interpolated values set by hand). The
// frame sources: a clip's frames by seeking equal the same frames decoded in order, and a
// sequence reads file N.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/files/Errors.h"
#include "cli/image/Chart.h"
#include "cli/module/Module.h"
#include "cli/preview/PreviewFrames.h"
#include "cli/preview/PreviewSession.h"

namespace ovalith {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Frames 0..9 of a 200 x 100 chart, each one darker than the last, so frames tell apart.
class ChartFrames : public FrameSource {
 public:
  std::atomic<int> fetched{0};
  Image Frame(long long n, Depth) override {
    ++fetched;
    Image img = MakeTestChart(200, 100);
    for (auto& b : img.bytes) b = static_cast<unsigned char>(b * (20 - n) / 20);
    return img;
  }
};

struct Timeline {
  LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
  std::shared_ptr<ChartFrames> frames = std::make_shared<ChartFrames>();
  std::unique_ptr<PreviewSession> session;
  Timeline() {
    PreviewSource source;
    source.image = frames->Frame(0, Depth::U8);
    source.name = "chart";
    source.frames = frames;
    source.clip = true;
    source.last = 9;
    Animation a(module.keys);
    for (const char* s : {"width=100", "height=50", "feather=10", "out_gain=0.5"})
      ApplyAnimatedAssignment(a, s);
    session = std::make_unique<PreviewSession>(module, std::move(source), a);
  }
  // The frame N alone, as a still with VALUES set by hand.
  std::vector<std::uint8_t> StillRender(long long n, const Settings& values) {
    PreviewSource source;
    source.image = frames->Frame(n, Depth::U8);
    source.name = "still";
    PreviewSession still(module, std::move(source), values);
    return still.Render(1)->rgba;
  }
};

std::vector<long long> KeyFrames(const json& state, const std::string& key) {
  std::vector<long long> out;
  if (state["values"][key].contains("keys"))
    for (const json& k : state["values"][key]["keys"]) out.push_back(k["frame"].get<long long>());
  return out;
}

TEST(PreviewTimeline, KeysWrittenByDragsAndEditsAtTheFrameShown) {
  Timeline t;
  PreviewSession& s = *t.session;
  EXPECT_EQ(s.Describe()["timeline"]["last"], 9);

  s.GoTo(3, 1);
  json st = s.SetKeyHere("width", true, 1);
  EXPECT_EQ(KeyFrames(st, "width"), (std::vector<long long>{3}));
  // The bottom-right corner (150, 75) dragged 10 right: Width grows by 20, as a key on frame 3.
  s.Click(150, 75, 1);
  st = s.Drag(160, 80, true);
  const double dragged = st["values"]["width"]["value"];
  EXPECT_NEAR(dragged, 120, 1);
  EXPECT_EQ(KeyFrames(st, "width"), (std::vector<long long>{3}));
  // Height is not keyed: the same drag wrote one value for every frame.
  const double height = st["values"]["height"]["value"];
  EXPECT_NE(height, 50);
  EXPECT_TRUE(KeyFrames(st, "height").empty());

  // Away and back: one key holds its value everywhere.
  st = s.GoTo(7, 1);
  EXPECT_EQ(st["values"]["width"]["value"], dragged);
  // An edit in the panel of a keyed value is a key on the frame shown.
  st = s.Set(R"({"width": 60})", 1);
  EXPECT_EQ(KeyFrames(st, "width"), (std::vector<long long>{3, 7}));
  st = s.GoTo(3, 1);
  EXPECT_EQ(st["values"]["width"]["value"], dragged);
  EXPECT_EQ(st["values"]["height"]["value"], height);

  // Between the keys: linear, and the frame rendered is frame 5's picture with those values.
  st = s.GoTo(5, 1);
  const double between = st["values"]["width"]["value"];
  EXPECT_DOUBLE_EQ(between, dragged + (60 - dragged) / 2);
  Settings byHand = t.module.keys.Defaults();
  for (const std::string& a : {"height=" + FormatNumber(height), std::string("feather=10"),
                               std::string("out_gain=0.5"), "width=" + FormatNumber(between)})
    ApplyAssignment(t.module.keys, byHand, a);
  const auto frame = s.Render(1);
  EXPECT_EQ(frame->frame, 5);
  EXPECT_EQ(frame->rgba, t.StillRender(5, byHand));
  EXPECT_EQ(s.Before(1)->frame, 5);

  // A cancelled drag puts the keys back as they were.
  s.GoTo(7, 1);
  s.Click(static_cast<int>(100 + 30), 75, 1);
  s.Drag(140, 90, false);
  st = s.Cancel();
  EXPECT_EQ(st["values"]["width"]["value"], 60);

  // The preset holds the keys; the key toggled off leaves the other.
  const json preset = json::parse(s.Preset());
  ASSERT_TRUE(preset["width"].is_array()) << preset.dump();
  EXPECT_EQ(preset["width"].size(), 2u);
  EXPECT_EQ(preset["width"][1]["frame"], 7);
  st = s.SetKeyHere("width", false, 1);
  EXPECT_EQ(KeyFrames(st, "width"), (std::vector<long long>{3}));
  EXPECT_NE(st["set_line"].get<std::string>().find("--set width@3="), std::string::npos);
  // Reset takes a value's keys away.
  st = s.Reset("width", 1);
  EXPECT_TRUE(KeyFrames(st, "width").empty());
}

// The origin's own control (the host's, as a host draws a point parameter): a click on the
// origin that no handle of the module takes drags it in layer pixels at any zoom, keyed or not;
// the arrow keys nudge it a layer pixel; a cancel puts it back; where the module's handles
// cover it, they win.
TEST(PreviewTimeline, TheOriginsOwnControlMovesTheOrigin) {
  const struct {
    double zoom;
    bool keyed;
  } cases[] = {{1, false}, {0.5, true}, {2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("zoom " + std::to_string(c.zoom) + (c.keyed ? ", keyed" : ""));
    Timeline t;
    PreviewSession& s = *t.session;
    // Handles well away from the origin, the rotation arm above it.
    s.Set(R"({"width": 160, "height": 80})", c.zoom);
    s.GoTo(4, c.zoom);
    if (c.keyed) s.SetKeyHere("origin", true, c.zoom);
    const auto at = [&](double x, double y) {
      return std::pair<int, int>{static_cast<int>(std::lround(x * c.zoom)),
                                 static_cast<int>(std::lround(y * c.zoom))};
    };
    const auto [ox, oy] = at(100, 50);  // the default origin, the layer's centre
    EXPECT_EQ(s.Hover(ox + 3, oy + 4, c.zoom)["handle"]["name"], "origin");
    json st = s.Click(ox + 3, oy + 4, c.zoom);
    EXPECT_EQ(st["handle"]["name"], "origin");
    EXPECT_EQ(st["handle"]["label"], "Point of origin");
    EXPECT_TRUE(st["dragging"].get<bool>());
    // The host draws the control at the origin, a ring and a cross.
    ASSERT_EQ(st["overlay"]["host"].size(), 1u);
    EXPECT_EQ(st["overlay"]["host"][0]["path"][0][0], "A");
    EXPECT_DOUBLE_EQ(st["overlay"]["host"][0]["path"][0][1].get<double>(), ox);
    const auto [tx, ty] = at(120, 60);
    st = s.Drag(tx + 3, ty + 4, false);
    EXPECT_EQ(st["values"]["origin"]["value"], json({120, 60}));
    st = s.Drag(tx + 3, ty + 4, true);
    EXPECT_FALSE(st["dragging"].get<bool>());
    EXPECT_EQ(st["selected"]["name"], "origin");
    EXPECT_EQ(KeyFrames(st, "origin"),
              c.keyed ? std::vector<long long>{4} : std::vector<long long>{});
    st = s.Nudge(1, -10, c.zoom);
    EXPECT_EQ(st["values"]["origin"]["value"], json({121, 50}));
    if (c.keyed) {
      // On another frame a drag keys the origin there; the key on frame 4 stays.
      s.GoTo(8, c.zoom);
      const std::pair<int, int> o8 = at(121, 50), to = at(90, 40);
      s.Click(o8.first + 3, o8.second + 4, c.zoom);
      st = s.Drag(to.first + 3, to.second + 4, true);
      EXPECT_EQ(KeyFrames(st, "origin"), (std::vector<long long>{4, 8}));
      // The origin keeps its offset from the pointer: it moves by the pointer's move.
      EXPECT_EQ(st["values"]["origin"]["value"], json({121 + (to.first - o8.first) / c.zoom,
                                                       50 + (to.second - o8.second) / c.zoom}));
      EXPECT_EQ(s.GoTo(4, c.zoom)["values"]["origin"]["value"], json({121, 50}));
    }
    // Esc: the origin as it was.
    const json before = s.State(c.zoom)["values"]["origin"]["value"];
    const std::pair<int, int> now = at(before[0].get<double>(), before[1].get<double>());
    EXPECT_EQ(s.Click(now.first + 3, now.second + 4, c.zoom)["handle"]["name"], "origin");
    s.Drag(now.first + 40, now.second + 30, false);
    EXPECT_EQ(s.Cancel()["values"]["origin"]["value"], before);
  }
  // A window so small that its corners reach the origin: the module's handles take the click.
  Timeline t;
  PreviewSession& s = *t.session;
  s.Set(R"({"width": 16, "height": 12})", 1);
  const json st = s.Click(100, 50, 1);
  EXPECT_GT(st["handle"]["id"].get<int>(), 0) << st["handle"].dump();
  EXPECT_NE(st["handle"]["name"], "origin");
}

// The --set box shows values given as percentages of the layer as percentages, keyed or not,
// at the panel's precision and two decimals more; --set takes them back.
TEST(PreviewTimeline, TheSetLineKeepsTheUsersPercentages) {
  Timeline t;
  PreviewSource source;
  source.image = t.frames->Frame(0, Depth::U8);
  source.frames = t.frames;
  source.clip = true;
  source.last = 9;
  Animation a(t.module.keys);
  for (const char* given : {"width=80%", "feather=0", "height=40",
                            "origin@4=52.083333333333336%,40.39744%", "origin@8=50%,50%"})
    ApplyAnimatedAssignment(a, given);
  PreviewSession s(t.module, std::move(source), a);
  json st = s.GoTo(4, 1);
  std::string line = st["set_line"];
  for (const char* part : {"--set origin@4=52.083%,40.397% ", "--set origin@8=50%,50% ",
                           "--set width=80% ", "--set height=40 "})
    EXPECT_NE((line + " ").find(part), std::string::npos) << part << " in " << line;
  // A drag of the keyed origin keeps it in percent.
  s.Click(104 + 3, 40 + 4, 1);
  st = s.Drag(114 + 3, 40 + 4, true);
  line = st["set_line"];
  EXPECT_NE(line.find("--set origin@4=57.083%,40.397%"), std::string::npos) << line;
  std::istringstream words(line);
  std::string word;
  Animation back(t.module.keys);
  while (words >> word)
    if (word != "--set") ApplyAnimatedAssignment(back, word);  // throws on a form --set refuses
}

// Stepping forward renders the frame after ahead, with the values keyed for it; what it shows
// must be that frame as if rendered when asked for, and a value changed since makes it render
// again.
TEST(PreviewTimeline, FramesRenderedAheadAreTheFramesAskedFor) {
  Timeline t;
  t.session->Set(R"({"width": 60})", 1);
  t.session->SetKeyHere("width", true, 1);
  t.session->GoTo(9, 1);
  t.session->Set(R"({"width": 150})", 1);
  Animation a(t.module.keys);
  for (const char* s : {"width@0=60", "width@9=150", "height=50", "feather=10", "out_gain=0.5"})
    ApplyAnimatedAssignment(a, s);
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    const int used = t.session->AheadUsed();
    t.session->GoTo(0, 1);
    t.session->Render(scale);
    for (long long n = 1; n <= 6; ++n) {
      SCOPED_TRACE(n);
      t.session->WaitAhead();
      t.session->GoTo(n, 1);
      if (n == 4) {
        const std::string gain = scale == 1 ? "0.7" : "0.8";
        t.session->Set(R"({"out_gain": )" + gain + "}", 1);
        ApplyAnimatedAssignment(a, "out_gain=" + gain);
      }
      const auto shown = t.session->Render(scale);
      EXPECT_EQ(shown->frame, n);
      PreviewSource source;
      source.image = t.frames->Frame(n, Depth::U8);
      source.name = "still";
      PreviewSession still(t.module, std::move(source), a.At(static_cast<double>(n), 200, 100));
      EXPECT_EQ(shown->rgba, still.Render(scale)->rgba);
    }
    // Frames 2 to 6 were each rendered ahead, but for 4, whose gain changed after.
    EXPECT_EQ(t.session->AheadUsed() - used, 4);
  }
}

// A far move shows its frame reduced first, then in full: the picture is fetched once for both,
// nothing is fetched ahead in between to slow the full render, the full frame is the frame's own
// (not the reduced one enlarged), and a full render asked for values that have moved on is none.
TEST(PreviewTimeline, AFarMoveInFullAfterItsReducedFrame) {
  Timeline t;
  t.session->Render(1);
  t.session->WaitAhead();
  t.session->GoTo(7, 1);
  const long version = t.session->State(1)["version"];
  const int fetched = t.frames->fetched;
  const auto reduced = t.session->Render(2, 0, false);
  t.session->WaitAhead();
  EXPECT_EQ(t.frames->fetched - fetched, 1);
  const auto full = t.session->Render(1, version);
  ASSERT_TRUE(full);
  // Frame 7 once for both scales; the full frame then fetches frame 8 ahead.
  t.session->WaitAhead();
  EXPECT_EQ(t.frames->fetched - fetched, 2);
  EXPECT_EQ(std::make_pair(reduced->frame, reduced->scale), std::make_pair(7LL, 2));
  EXPECT_EQ(std::make_pair(full->frame, full->scale), std::make_pair(7LL, 1));
  EXPECT_EQ(full->version, version);
  Animation a(t.module.keys);
  for (const char* s : {"width=100", "height=50", "feather=10", "out_gain=0.5"})
    ApplyAnimatedAssignment(a, s);
  EXPECT_EQ(full->rgba, t.StillRender(7, a.At(7.0, 200, 100)));

  t.session->WaitAhead();
  t.session->GoTo(2, 1);
  const int renders = t.session->RenderCount();
  EXPECT_EQ(t.session->Render(1, version), nullptr);
  EXPECT_EQ(t.session->RenderCount(), renders);
}

TEST(PreviewTimeline, RefusedMovesAndKeys) {
  Timeline t;
  PreviewSession& s = *t.session;
  const struct {
    std::function<void()> call;
    const char* says;
  } cases[] = {
      {[&] { s.GoTo(10, 1); }, "frame 10 is outside the clip's frames 0-9"},
      {[&] { s.SetKeyHere("nope", true, 1); }, "nope"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "accepted: " << c.says;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(s.frame(), 0);

  PreviewSource still;
  still.image = MakeTestChart(64, 32);
  PreviewSession one(t.module, std::move(still), t.module.keys.Defaults());
  EXPECT_TRUE(one.Describe()["timeline"].is_null());
  EXPECT_THROW(one.GoTo(1, 1), UsageError);
}

class PreviewFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's own: two builds' tests may run at once on one machine.
    dir_ = fs::temp_directory_path() /
           ("ovalith_preview_frames_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A long-GOP clip with B-frames: every frame fetched out of order, by seeking or decoding on,
// is the frame decoding in order gives; a late frame costs a group of pictures, not the clip.
// One decoder thread: FFmpeg's own threads are not ThreadSanitizer's to see, and these tests run
// under it.
TEST_F(PreviewFrames, ClipFramesBySeekingEqualThoseDecodedInOrder) {
  const std::string clip = (dir_ / "gop.mp4").string();
  const std::string cmd =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=160x90:rate=24 "
      "-frames:v 48 -pix_fmt yuv420p -c:v libx264 -g 12 -bf 2 " +
      clip;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ClipFrames inOrder(clip, 1, kDefaultMaxPixels);
  ASSERT_EQ(inOrder.frames(), 48);
  std::vector<std::vector<unsigned char>> want;
  for (long long n = 0; n < 48; ++n) want.push_back(inOrder.Frame(n, Depth::U8).bytes);
  EXPECT_EQ(inOrder.seekCount(), 0);

  ClipFrames jumping(clip, 1, kDefaultMaxPixels);
  EXPECT_EQ(jumping.Frame(40, Depth::U8).bytes, want[40]);
  EXPECT_GT(jumping.seekCount(), 0);
  EXPECT_LE(jumping.decodedCount(), 12 + 4) << "decoded from the key frame before, not the start";
  for (long long n : {41, 39, 13, 12, 11, 47, 0, 1, 25, 24, 40, 30, 36})
    EXPECT_EQ(jumping.Frame(n, Depth::U8).bytes, want[static_cast<size_t>(n)]) << "frame " << n;
  EXPECT_THROW(jumping.Frame(48, Depth::U8), RunError);
  EXPECT_EQ(jumping.Frame(46, Depth::U8).bytes, want[46]) << "after a frame past the end";
}

TEST_F(PreviewFrames, SequenceReadsFileNOfOneSize) {
  for (int n : {1, 2})
    WriteImage(MakeTestChart(32, 16 + n - 1), (dir_ / ("s." + std::to_string(n) + ".png")).string(),
               true);
  SequenceFrames seq((dir_ / "s.#.png").string(), 32, 16, kDefaultMaxPixels);
  EXPECT_EQ(seq.Frame(1, Depth::U8).bytes, MakeTestChart(32, 16).bytes);
  try {
    seq.Frame(2, Depth::U8);
    ADD_FAILURE() << "a frame of another size was shown";
  } catch (const RunError& e) {
    EXPECT_NE(std::string(e.what()).find("32x17"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ovalith
