// "Track from here" in the preview, on a clip whose subject moves along a known path: the keys
// it writes lie within 2 % of the layer's width of the truth, forward and back, on the frames
// tracked only; a stop keeps the keys up to there, a cancel none; a lost track ends its keys the
// frame before and says which, a subject found again is bridged, and the JSON says which frames
// were bridged, lost or cut; and what is refused. Not among the ThreadSanitizer tests: the
// trackers run on OpenCV's own thread pool, which is not instrumented.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "TrackClips.h"
#include "cli/files/Errors.h"
#include "cli/module/Module.h"
#include "cli/preview/PreviewFrames.h"
#include "cli/preview/PreviewServer.h"
#include "cli/preview/PreviewSession.h"

namespace ovalith {
namespace {

using clitest::Point;
using nlohmann::json;
namespace fs = std::filesystem;

// Frames are numbered 0 to 23. The same count sets the clip's length, the truth's path and the
// expected key counts, so the three change together.
constexpr int kFrames = 24;
// Takes the same 640, 300, 360, 150 and frame count that SetUpTestSuite gives PatchOver. If one
// set changes without the other, the keys are measured against a path the clip does not show.
const std::function<Point(int)> kTruth = clitest::CurveTruth(kFrames, 640, 300, 360, 150);

// The clip is encoded once for the suite and only read afterwards; the session, which holds the
// keys, is new for each test.
class TrackFromHere : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One folder per process: CTest runs each test in a process of its own, side by side.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("ovalith_preview_track_" + std::to_string(::getpid())));
    // A process id can come round again, so a folder left under the same name is cleared first.
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    // The text from PatchOver leaves the filter graph's double quote open; the "[v]\"" after it
    // names the output and closes the quote.
    const std::string cmd =
        "cd '" + dir_->string() + "' && ffmpeg -loglevel error -y " +
        clitest::PatchOver("Dune.jpg", 1280, 720, 200, kFrames, 640, 300, 360, 150) +
        "[v]\" -map \"[v]\" -frames:v " + std::to_string(kFrames) +
        " -c:v libx264 -crf 16 -g 8 -pix_fmt yuv420p clip.mp4";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // The preview's source for clip NAME in the shared folder, as the command opens one.
  static PreviewSource ClipSource(const std::string& name) {
    auto clip = std::make_shared<ClipFrames>((*dir_ / name).string(), 2, kDefaultMaxPixels);
    PreviewSource source;
    source.image = clip->Frame(0, Depth::U8);
    source.name = name;
    source.clip = true;
    // An index, not a count: 24 frames give 23.
    source.last = clip->frames() - 1;
    source.frames = clip;
    return source;
  }

  // Also called directly by the tests that loop over cases, so it has to build everything anew and
  // rely on nothing from an earlier call.
  void SetUp() override {
    PreviewSource source = ClipSource("clip.mp4");
    Animation a(module_.keys);
    ApplyAnimatedAssignment(a, "width=300");
    session_ = std::make_unique<PreviewSession>(module_, std::move(source), a);
  }

  // The origin put on the subject on frame N, then tracked from there to the end.
  json TrackFrom(long long n, const char* direction, const char* method = "csrt") {
    // The ask below names no start frame: the track starts from the frame shown, so this move
    // comes before the origin is set and the track started.
    session_->GoTo(n, 1);
    const Point p = kTruth(static_cast<int>(n));
    // Rounding to whole pixels puts the start at most half a pixel off on each axis, little
    // against the 25.6 pixels allowed.
    session_->Set("{\"origin\": [" + std::to_string(std::lround(p.x)) + "," +
                      std::to_string(std::lround(p.y)) + "]}",
                  1);
    PreviewSession::TrackAsk ask;
    ask.direction = direction;
    ask.method = method;
    ask.boxW = ask.boxH = 200;
    json st = session_->TrackStart(ask);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // one. If the track is not running, the loop is skipped and the caller's checks see that
    // status.
    EXPECT_TRUE(st["running"].get<bool>()) << st.dump();
    // TrackStart returns while the track still runs, so the status is polled; the last one read,
    // with its state, count and key range, is what the caller gets.
    while (st["running"].get<bool>()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      st = session_->TrackStatus(0);
    }
    return st;
  }

  // The origin's keys: frame -> (x, y).
  std::map<long long, Point> Keys() {
    const json st = session_->State(1);
    std::map<long long, Point> keys;
    // An origin without keys is a plain value with no "keys" member. The empty map returned here
    // is what the cancel and refusal tests check for.
    if (!st["values"]["origin"].contains("keys")) return keys;
    // Each entry of the path is [frame, x, y]. The map orders them by frame, so begin() is the
    // first key and rbegin() the last, whichever way the track ran.
    for (const json& k : st["values"]["origin"]["path"])
      keys[k[0].get<long long>()] = Point{k[1].get<double>(), k[2].get<double>()};
    // Two entries on one frame would fall together in the map and leave it smaller than the key
    // list, so this also catches a frame keyed twice.
    EXPECT_EQ(keys.size(), st["values"]["origin"]["keys"].size());
    return keys;
  }

  static fs::path* dir_;
  // Declared before session_, so it is destroyed after the session that was built from it.
  LoadedModule module_ = LoadModule(OVALITH_MODULE_PATH);
  std::unique_ptr<PreviewSession> session_;
};
fs::path* TrackFromHere::dir_ = nullptr;

TEST_F(TrackFromHere, KeysOnTheFramesTrackedLieWithinTwoPercentOfTheWidthOfTheTruth) {
  const struct {
    const char* name;
    long long from;
    const char* direction;
    const char* method;
    // Both ends are included and in frame order, not track order: back from 15 gives 0 to 15, 16
    // keys; forward from 6 gives 6 to 23, 18 keys.
    long long first, last;
  } cases[] = {
      {"forward from frame 6, csrt", 6, "forward", "csrt", 6, kFrames - 1},
      {"back from frame 15, kcf", 15, "backward", "kcf", 0, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session, so that the keys of the case before are not counted in this one.
    SetUp();
    const json st = TrackFrom(c.from, c.direction, c.method);
    EXPECT_EQ(st["state"], "done") << st.dump();
    EXPECT_EQ(st["count"], c.last - c.first + 1);
    EXPECT_EQ(st["keys"]["first"], c.first);
    EXPECT_EQ(st["keys"]["last"], c.last);
    const std::map<long long, Point> keys = Keys();
    // Fatal, because the next line reads begin(), which an empty map does not allow.
    ASSERT_EQ(keys.size(), static_cast<size_t>(c.last - c.first + 1));
    EXPECT_EQ(keys.begin()->first, c.first);
    double worst = 0;
    for (const auto& [f, p] : keys) {
      const Point t = kTruth(static_cast<int>(f));
      // The straight-line distance, so the bound of 0.02 * 1280 = 25.6 pixels holds for x and y
      // together, not for each alone.
      const double e = std::hypot(p.x - t.x, p.y - t.y);
      worst = std::max(worst, e);
      EXPECT_LE(e, 0.02 * 1280) << "frame " << f;
    }
    std::printf("[ track    ] %s: worst %.1f px (bound %.1f)\n", c.name, worst, 0.02 * 1280);
    // The frame shown did not move, and the preset holds the keys.
    EXPECT_EQ(session_->frame(), c.from);
    EXPECT_EQ(json::parse(session_->Preset())["origin"].size(), keys.size());
  }
}

// Keys outside the frames tracked stay; a track again over tracked frames replaces theirs.
TEST_F(TrackFromHere, KeysBeforeTheStartStayAndATrackAgainReplacesItsFrames) {
  session_->GoTo(2, 1);
  session_->Set(R"({"origin": [100, 100]})", 1);
  // Turns the value just set into a key on frame 2, which lies before the frames tracked below.
  session_->SetKeyHere("origin", true, 1);
  TrackFrom(12, "forward");
  std::map<long long, Point> keys = Keys();
  // The key on frame 2 and those on frames 12 to 23: 1 + 12 = 13.
  EXPECT_EQ(keys.size(), 1u + (kFrames - 12));
  EXPECT_EQ(keys.at(2).x, 100);
  TrackFrom(20, "forward");
  keys = Keys();
  // Still 13. Keys added beside the old ones would make 17 entries, which the size check inside
  // Keys() would report.
  EXPECT_EQ(keys.size(), 1u + (kFrames - 12)) << "frames 20-23 keyed once";
}

TEST_F(TrackFromHere, AStopKeepsTheKeysSoFarAndACancelNone) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "stop" : "cancel");
    SetUp();
    session_->GoTo(3, 1);
    const Point p = kTruth(3);
    session_->Set("{\"origin\": [" + std::to_string(p.x) + "," + std::to_string(p.y) + "]}", 1);
    // Read after the origin is set, so that between here and the check below only the track could
    // change it.
    const long version = session_->State(1)["version"];
    session_->TrackStart({});
    // The track has ended by the time this returns, so no polling follows. How far it got depends
    // on timing, so the keys are compared with the count and last frame it reports, not with fixed
    // numbers.
    const json st = session_->TrackStop(keep);
    EXPECT_FALSE(st["running"].get<bool>());
    const std::map<long long, Point> keys = Keys();
    if (keep) {
      EXPECT_EQ(st["state"], "stopped") << st.dump();
      ASSERT_FALSE(keys.empty());
      EXPECT_EQ(keys.begin()->first, 3);
      EXPECT_EQ(static_cast<long long>(keys.size()), st["count"].get<long long>());
      EXPECT_EQ(keys.rbegin()->first, st["keys"]["last"].get<long long>());
    } else {
      EXPECT_EQ(st["state"], "cancelled") << st.dump();
      EXPECT_TRUE(keys.empty());
      EXPECT_EQ(session_->State(1)["version"], version) << "nothing changed";
    }
  }
}

// The patch is covered by another photograph from frame 10 on.
TEST_F(TrackFromHere, ALostTrackEndsItsKeysTheFrameBeforeAndSaysWhich) {
  // The 160-pixel patch moves 4 pixels right per frame. At n = 10 it spans x 460 to 620 and y 280
  // to 440, wholly under the cover, which spans 430 to 750 and 200 to 520, and it stays there to
  // the end. The looped stills never end by themselves; -frames:v 16 ends the clip.
  const std::string cmd =
      "cd '" + dir_->string() + "' && ffmpeg -loglevel error -y -loop 1 -i '" + clitest::kPhotos +
      "Dune.jpg' -loop 1 -i '" + clitest::kPhotos + "LadyBird.jpg' -loop 1 -i '" +
      clitest::kPhotos +
      "Wood.jpg' -filter_complex \"[0]scale=1280:720,setsar=1[bg];"
      "[1]scale=1280:720,crop=160:160:818:290[p];[2]scale=1280:720,crop=320:320:400:200[c];"
      "[bg][p]overlay=x='500+4*n-80':y=280[m];[m][c]overlay=x=430:y=200:enable='gte(n,10)'[v]\" "
      "-map \"[v]\" -frames:v 16 -c:v libx264 -crf 16 -pix_fmt yuv420p lost.mp4";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  PreviewSource source = ClipSource("lost.mp4");
  // Replaces the session from SetUp, which shows the other clip.
  session_ = std::make_unique<PreviewSession>(module_, std::move(source),
                                              Animation::Of(module_.keys, module_.keys.Defaults()));
  session_->Set(R"({"origin": [504, 360]})", 1);
  PreviewSession::TrackAsk ask;
  // The same size as the patch cropped in the command above.
  ask.boxW = ask.boxH = 160;
  json st = session_->TrackStart(ask);
  while (st["running"].get<bool>()) st = session_->TrackStatus(0);
  ASSERT_EQ(st["state"], "lost") << st.dump();
  EXPECT_EQ(st["lost"]["frame"], 10);
  EXPECT_NE(st["message"].get<std::string>().find("lost on frame 10"), std::string::npos);
  EXPECT_NE(st["message"].get<std::string>().find("the keys end at frame 9"), std::string::npos);
  const std::map<long long, Point> keys = Keys();
  // Frames 0 to 9, the start frame included.
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.rbegin()->first, 9);
}

// What the session and the server refuse on a clip; a refusal starts nothing.
TEST_F(TrackFromHere, Refusals) {
  session_->GoTo(kFrames - 1, 1);
  PreviewSession::TrackAsk last;
  EXPECT_THROW(session_->TrackStart(last), UsageError) << "nothing after the last frame";
  session_->GoTo(0, 1);
  PreviewSession::TrackAsk back;
  back.direction = "backward";
  EXPECT_THROW(session_->TrackStart(back), UsageError) << "nothing before the first frame";

  PreviewServerOptions options;
  options.token = "0123456789abcdef0123456789abcdef";
  options.port = 1;  // never bound: Answer() needs no socket
  PreviewServer server(*session_, options);
  const auto post = [&](const std::string& path, const std::string& body) {
    return server.Answer("POST /" + options.token + "/api/" + path +
                         " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  const struct {
    const char* name;
    std::string path, body;
    const char* status;
    const char* says;
  } cases[] = {
      {"unknown method", "track", R"({"method":"mosse"})", " 400 ", "csrt (accurate) or kcf"},
      {"unknown direction", "track", R"({"direction":"up"})", " 400 ", "forward or backward"},
      {"method not a word", "track", R"({"method":3})", " 400 ", "'method'"},
      {"box larger than the layer", "track", R"({"box":[2000,100]})", " 400 ",
       "larger than the layer (1280x720 pixels)"},
      {"box of one number", "track", R"({"box":[200]})", " 400 ", "'box'"},
      {"box of no height", "track", R"({"box":[200,0]})", " 400 ", "'box'"},
      {"origin off the layer", "set", R"({"values":{"origin":[-40,10]}})", " 200 ", ""},
      {"from an origin off the layer", "track", "{}", " 400 ", "outside the layer"},
      {"stop without keep", "track/stop", "{}", " 400 ", "'keep'"},
      {"stop with nothing running", "track/stop", R"({"keep":true})", " 400 ", "no track"},
      {"origin back on the subject", "set", R"({"values":{"origin":[937,399]}})", " 200 ", ""},
      {"a track", "track", "{}", " 200 ", "\"running\":true"},
      {"a second one meanwhile", "track", "{}", " 409 ", "running already"},
      {"stopped", "track/stop", R"({"keep":false})", " 200 ", "\"cancelled\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = post(c.path, c.body);
    EXPECT_NE(r.substr(0, r.find('\r')).find(c.status), std::string::npos) << r;
    EXPECT_NE(r.find(c.says), std::string::npos) << r;
  }
  EXPECT_TRUE(Keys().empty());
}

// How long a request may take to be answered: a second, generous for a frame's tracking; under
// a sanitizer, which slows the tracker and the decoder many times over, ten.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kAnswerSeconds = 10;
#else
constexpr int kAnswerSeconds = 1;
#endif

// One answer over HTTP: its status, or 0 when none came within kAnswerSeconds.
struct Answer {
  int status = 0;
  json body;
};

class TrackApi {
 public:
  TrackApi(int port, std::string token) : port_(port), api_("/" + std::move(token) + "/api/") {}
  Answer Post(const std::string& path, const json& body) const {
    return Of(Client().Post(api_ + path, body.dump(), "application/json"));
  }
  Answer Get(const std::string& path) const { return Of(Client().Get(api_ + path)); }
  // Polls the track until it is no longer running.
  Answer Ended() const {
    for (int i = 0; i < 2000; ++i) {
      Answer a = Get("track");
      if (a.status != 200 || !a.body["running"].get<bool>()) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  // Each request on a client of its own, as the page's connections are.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(kAnswerSeconds, 0);
    c.set_read_timeout(kAnswerSeconds, 0);
    c.set_write_timeout(kAnswerSeconds, 0);
    return c;
  }
  static Answer Of(const httplib::Result& r) {
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  int port_;
  std::string api_;
};

// Requests that meet a track as it starts, runs and ends: every one is answered (within
// kAnswerSeconds), and the server answers the page afterwards.
TEST_F(TrackFromHere, TheTrackApiAnswersEveryRaceOverHttp) {
  PreviewServer server(*session_, {});
  server.Start();
  const TrackApi api(server.port(), server.token());
  const auto putOrigin = [&](long long n) {
    session_->GoTo(n, 1);
    const Point p = kTruth(static_cast<int>(n));
    session_->Set("{\"origin\": [" + std::to_string(p.x) + "," + std::to_string(p.y) + "]}", 1);
  };
  const json box = {{"box", {200, 200}}};

  // Stop after the track is done, twice, and four at once: each answers how it ended.
  putOrigin(kFrames - 3);
  ASSERT_EQ(api.Post("track", box).status, 200);
  const Answer done = api.Ended();
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.body["state"], "done") << done.body.dump();
  for (const bool keep : {true, false}) {
    const Answer a = api.Post("track/stop", {{"keep", keep}});
    EXPECT_EQ(a.status, 200) << "a stop after the end, keep " << keep;
    EXPECT_EQ(a.body["state"], "done") << a.body.dump();
  }
  {
    std::vector<std::future<Answer>> stops;
    for (int i = 0; i < 4; ++i)
      stops.push_back(std::async(std::launch::async, [&, i] {
        return api.Post("track/stop", {{"keep", i % 2 == 0}});
      }));
    for (auto& f : stops) EXPECT_EQ(f.get().status, 200) << "stops at once after the end";
  }

  // Two stops of a running track at once: both answer its one end.
  putOrigin(0);
  ASSERT_EQ(api.Post("track", box).status, 200);
  {
    auto a = std::async(std::launch::async, [&] {
      return api.Post("track/stop", {{"keep", true}});
    });
    auto b = std::async(std::launch::async, [&] {
      return api.Post("track/stop", {{"keep", true}});
    });
    const Answer x = a.get(), y = b.get();
    EXPECT_EQ(x.status, 200);
    EXPECT_EQ(y.status, 200);
    EXPECT_EQ(x.body["state"], y.body["state"]);
    EXPECT_FALSE(x.body["running"].get<bool>()) << x.body.dump();
  }

  // A stop sent with a start: the stop comes first (nothing, or the last track, to stop) or
  // second (it stops this one); either way both answer and nothing is left running.
  for (int i = 0; i < 4; ++i) {
    putOrigin(0);
    auto start = std::async(std::launch::async, [&] { return api.Post("track", box); });
    auto stop = std::async(std::launch::async, [&] {
      return api.Post("track/stop", {{"keep", false}});
    });
    const Answer started = start.get(), stopped = stop.get();
    EXPECT_EQ(started.status, 200) << started.body.dump();
    EXPECT_TRUE(stopped.status == 200 || stopped.status == 400) << stopped.status;
    api.Post("track/stop", {{"keep", false}});
    EXPECT_EQ(api.Ended().status, 200);
  }

  // A start right after a stop runs.
  putOrigin(0);
  ASSERT_EQ(api.Post("track", box).status, 200);
  EXPECT_EQ(api.Post("track/stop", {{"keep", false}}).body["state"], "cancelled");
  const Answer again = api.Post("track", box);
  EXPECT_EQ(again.status, 200) << again.body.dump();
  EXPECT_TRUE(again.body["running"].get<bool>());
  EXPECT_EQ(api.Post("track/stop", {{"keep", false}}).status, 200);

  EXPECT_EQ(api.Get("session").status, 200) << "the server still answers";
  EXPECT_EQ(api.Get("state").status, 200);
}

// A patch moving right, 4 pixels a frame, over Dune, with EXTRA (an ffmpeg filter from [m], and
// Wood as [2], to [v]) done to it: covered for a while, for good, or cut away from.
std::string CoveredClip(const fs::path& dir, const std::string& name, int frames,
                        const std::string& extra) {
  return "cd '" + dir.string() + "' && ffmpeg -loglevel error -y -loop 1 -i '" + clitest::kPhotos +
         "Dune.jpg' -loop 1 -i '" + clitest::kPhotos + "LadyBird.jpg' -loop 1 -i '" +
         clitest::kPhotos +
         "Wood.jpg' -filter_complex \"[0]scale=1280:720,setsar=1[bg];"
         "[1]scale=1280:720,crop=160:160:818:290[p];[bg][p]overlay=x='500+4*n-80':y=280[m];" +
         extra + "\" -map \"[v]\" -frames:v " + std::to_string(frames) +
         " -c:v libx264 -crf 16 -pix_fmt yuv420p " + name;
}

// The track's JSON over HTTP says which frames were bridged (searched and found again), which
// were lost (searched without the subject) and where a cut ended the track; the keys are the
// frames tracked and bridged, never the lost ones.
TEST_F(TrackFromHere, TheTrackApiSaysWhichFramesWereBridgedLostAndCut) {
  const std::string kCover = "[2]scale=1280:720,crop=320:320:400:200[c];[m][c]overlay=x=430:y=200:";
  const struct {
    const char* name;
    int frames;
    std::string extra;
    const char* state;
    json bridged, cuts, lost;  // lost: [first, last] of the lost frames, null for none
    long long keysLast;
  } cases[] = {
      {"covered for four frames",
       24,
       kCover + "enable='between(n,10,13)'[v]",
       "done",
       {{10, 14}},
       json::array(),
       nullptr,
       23},
      {"covered for good",
       16,
       kCover + "enable='gte(n,10)'[v]",
       "lost",
       json::array(),
       json::array(),
       {10, 15},
       9},
      {"a cut to another picture",
       16,
       "[2]scale=1280:720[w];[m][w]overlay=enable='gte(n,12)'[v]",
       "lost",
       json::array(),
       {12},
       {12, 12},
       11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("api-") + std::to_string(&c - cases) + ".mp4";
    const std::string cmd = CoveredClip(*dir_, file, c.frames, c.extra);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    session_ = std::make_unique<PreviewSession>(
        module_, ClipSource(file), Animation::Of(module_.keys, module_.keys.Defaults()));
    session_->Set(R"({"origin": [504, 360]})", 1);
    PreviewServer server(*session_, {});
    server.Start();
    const TrackApi api(server.port(), server.token());
    ASSERT_EQ(api.Post("track", {{"box", {160, 160}}}).status, 200);
    const Answer end = api.Ended();
    ASSERT_EQ(end.status, 200);
    const json& st = end.body;
    EXPECT_EQ(st["state"], c.state) << st.dump();
    EXPECT_EQ(st["bridged"], c.bridged) << st.dump();
    EXPECT_EQ(st["cuts"], c.cuts) << st.dump();
    EXPECT_FALSE(st.contains("searching")) << st.dump();
    if (c.lost.is_null()) {
      EXPECT_FALSE(st.contains("lost")) << st.dump();
    } else {
      EXPECT_EQ(st["lost"]["frame"], c.lost[0]) << st.dump();
      EXPECT_EQ(st["lost"]["frames"], c.lost) << st.dump();
    }
    EXPECT_EQ(st["keys"]["last"], c.keysLast) << st.dump();
    const std::map<long long, Point> keys = Keys();
    EXPECT_EQ(static_cast<long long>(keys.size()), c.keysLast + 1);
    // Bridged keys carry on the subject's motion and meet it where it was found: within 2 % of
    // the width of where it is.
    for (const auto& run : c.bridged)
      for (long long f = run[0]; f <= run[1]; ++f) {
        ASSERT_TRUE(keys.count(f)) << f;
        EXPECT_NEAR(keys.at(f).x, 504 + 4 * f, 0.02 * 1280) << f;
        EXPECT_NEAR(keys.at(f).y, 360, 0.02 * 1280) << f;
      }
    server.Stop();
  }
}

// `ovalith preview` ends at its first SIGTERM whatever the track is doing: running with
// requests at it, stopped after its end, or just started.
TEST_F(TrackFromHere, SigtermEndsThePreviewWhateverTheTrackIsDoing) {
  const std::string clip = (*dir_ / "clip.mp4").string();
  for (const char* when : {"running", "stopped after the end", "started"}) {
    SCOPED_TRACE(when);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(OVALITH_COMMAND, OVALITH_COMMAND, "preview", clip.c_str(), "--set", "origin=937,399",
              "--module", OVALITH_MODULE_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // "Open http://127.0.0.1:PORT/TOKEN/ in a browser."
    std::string printed;
    char buf[512];
    while (printed.find(" in a browser") == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      printed.append(buf, static_cast<size_t>(n));
    }
    const size_t at = printed.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string address = printed.substr(at + 17, printed.find('/', at + 17) - at - 17);
    const std::string rest = printed.substr(at + 17 + address.size() + 1);
    const TrackApi api(std::stoi(address), rest.substr(0, rest.find('/')));
    const json box = {{"box", {200, 200}}};

    std::vector<std::future<Answer>> inFlight;
    if (std::string(when) == "running") {
      EXPECT_EQ(api.Post("track", box).status, 200);
      for (int i = 0; i < 6; ++i)
        inFlight.push_back(std::async(std::launch::async, [&] { return api.Get("track"); }));
    } else if (std::string(when) == "stopped after the end") {
      api.Post("goto", {{"frame", kFrames - 3}});
      api.Post("set", {{"values", {{"origin", {kTruth(kFrames - 3).x, kTruth(kFrames - 3).y}}}}});
      EXPECT_EQ(api.Post("track", box).status, 200);
      EXPECT_EQ(api.Ended().body["state"], "done");
      EXPECT_EQ(api.Post("track/stop", {{"keep", true}}).status, 200);
    } else {
      inFlight.push_back(std::async(std::launch::async, [&] { return api.Post("track", box); }));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid) << "still running 10 s after SIGTERM";
    for (auto& f : inFlight) f.get();
    ::close(out[0]);
  }
}

// A box the tracker cannot follow is the request's fault, in the page's words.
TEST_F(TrackFromHere, ABoxTooSmallToFollowIsRefusedInThePagesWords) {
  session_->Set(R"({"origin": [640, 360]})", 1);
  PreviewServerOptions options;
  options.token = "0123456789abcdef0123456789abcdef";
  options.port = 1;  // never bound: Answer() needs no socket
  PreviewServer server(*session_, options);
  for (const char* box : {"[6,6]", "[200,6]", "[1,300]"}) {
    SCOPED_TRACE(box);
    const std::string body = std::string(R"({"box":)") + box + "}";
    const std::string r = server.Answer(
        "POST /" + options.token +
        "/api/track HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(r.find(" 400 "), std::string::npos) << r;
    EXPECT_NE(r.find("too small to follow: make it at least 15x15 pixels (Box"), std::string::npos)
        << r;
    EXPECT_EQ(r.find("--box"), std::string::npos) << r;
  }
  // The smallest box the message names is taken.
  PreviewSession::TrackAsk ask;
  ask.boxW = ask.boxH = 15;
  EXPECT_TRUE(session_->TrackStart(ask)["running"].get<bool>());
  session_->TrackStop(false);
}

}  // namespace
}  // namespace ovalith
