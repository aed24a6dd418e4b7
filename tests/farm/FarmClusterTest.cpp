// `ovalith farm` on a real Slurm cluster of one node, started for these tests by cluster.sh
// (munged, slurmctld and slurmd in a folder of their own) and stopped after them. Each job is
// compared with the same render on this machine: frames by their pixels or hashes, a clip's
// audio and timing by ffprobe. Where the daemons cannot start, every test says so and skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "Support.h"
#include "VideoSupport.h"

namespace {
namespace fs = std::filesystem;
using clitest::Describe;
using clitest::Result;
using clitest::VideoTest;
using nlohmann::json;

const char* kDune = "/usr/share/backgrounds/mate/nature/Dune.jpg";

// The cluster, once for the whole binary.
class Cluster : public ::testing::Environment {
 public:
  static inline bool ready = false;
  static inline std::string why;
  static inline fs::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/ovalith-farm-XXXXXX";  // short: munge's socket path has a length limit
    if (!::mkdtemp(tmpl)) {
      why = "no temporary folder";
      return;
    }
    dir = tmpl;
    const std::string log = (dir / "start.log").string();
    const std::string cmd = std::string("'") + FARM_CLUSTER_SCRIPT + "' start '" + dir.string() +
                            "/cluster' > '" + log + "' 2>&1";
    ready = std::system(cmd.c_str()) == 0;
    if (!ready) {
      std::ifstream f(log);
      why = std::string(std::istreambuf_iterator<char>(f), {});
      std::cout << "[ SKIPPED  ] the farm tests need a one-node Slurm cluster, and its daemons "
                   "could not start here:\n"
                << why << std::endl;
      return;
    }
    ::setenv("SLURM_CONF", (dir / "cluster/slurm.conf").c_str(), 1);
  }
  void TearDown() override {
    if (!ready) {
      // CTest reports the run as skipped (SKIP_RETURN_CODE), not as passed.
      std::cout << "[ SKIPPED  ] every farm test: no Slurm cluster could be started" << std::endl;
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
      std::_Exit(77);
    }
    const std::string cmd =
        std::string("'") + FARM_CLUSTER_SCRIPT + "' stop '" + dir.string() + "/cluster'";
    if (std::system(cmd.c_str()) != 0) std::cout << "cluster.sh stop failed\n";
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const auto* const kCluster = ::testing::AddGlobalTestEnvironment(new Cluster);

class FarmCluster : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    if (!Cluster::ready)
      GTEST_SKIP() << "the Slurm daemons could not start here (see the first lines of the log)";
  }
  Result Farm(const std::vector<std::string>& args) const {
    std::vector<std::string> a{"farm"};
    a.insert(a.end(), args.begin(), args.end());
    return clitest::Run(a, dir_);
  }
  // The job id `farm submit` and `farm resume` print first.
  static std::string JobId(const Result& r) {
    const size_t at = r.out.find("job ");
    if (at == std::string::npos) return "";
    return r.out.substr(at + 4, r.out.find(':', at) - at - 4);
  }
  // Until the cluster has nothing queued or running. A guard against a job that never ends,
  // not a measure of time.
  void WaitIdle() const {
    for (int i = 0; i < 3000; ++i) {
      const std::string q =
          Sh("squeue --noheader --states=PENDING,RUNNING,CONFIGURING,COMPLETING "
             "--format=%i");
      if (q.find_first_not_of(" \n") == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the cluster's jobs did not finish:\n" << Sh("squeue --states=all");
  }
  json Status(const std::string& job) const {
    const Result r = Farm({"status", job, "--json"});
    EXPECT_EQ(r.code, 0) << Describe(r);
    return json::parse(r.out, nullptr, false);
  }
  std::string Logs(const std::string& job) const { return Sh("tail -n 5 '" + job + "'/logs/*"); }
  // A sequence of N frames from the photograph, each a little different.
  void MakeSequence(int n, const std::string& size) const {
    Ffmpeg(std::string("-loop 1 -framerate 24 -i ") + kDune + " -vf scale=" + size +
           ",hue=h=t*40,format=rgb48le -frames:v " + std::to_string(n) +
           " -start_number 1 src.%04d.exr");
  }
  void ExpectSameFrames(const std::string& a, const std::string& b, int n) const {
    for (int f = 1; f <= n; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, ".%04d.exr", f);
      const auto x = clitest::Read<float>(Path(a + name));
      const auto y = clitest::Read<float>(Path(b + name));
      ASSERT_EQ(x.data, y.data) << "frame " << f;
      ASSERT_FALSE(x.data.empty()) << "frame " << f;
    }
  }
  // Every file of the folder whose name starts with a dot: the render's temporaries.
  std::vector<std::string> Hidden() const {
    std::vector<std::string> h;
    for (const std::string& f : Files())
      if (!f.empty() && f[0] == '.') h.push_back(f);
    return h;
  }
  // Audio packets as stored, and their times.
  std::string AudioPackets(const std::string& file) const {
    return Sh(std::string(FFPROBE) +
              " -v error -select_streams a -show_entries packet=pts,dts,duration,size -of csv '" +
              file + "'");
  }
};

TEST_F(FarmCluster, SequenceInSixTasksEqualsALocalRender) {
  MakeSequence(120, "320:180");
  const std::vector<std::string> look{"--frames",         "1-120", "--preset",
                                      clitest::kVignette, "--set", "feather=40"};
  std::vector<std::string> local{"render", "src.####.exr", "local.####.exr"};
  local.insert(local.end(), look.begin(), look.end());
  ASSERT_EQ(Ovalith(local).code, 0);
  std::vector<std::string> submit{"submit", "src.####.exr", "farm.####.exr", "--tasks", "6"};
  submit.insert(submit.end(), look.begin(), look.end());
  const Result r = Farm(submit);
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("6 tasks, 120 frames"), std::string::npos) << r.out;
  WaitIdle();
  const json s = Status("farm.farm");
  EXPECT_EQ(s["done"], 120) << s.dump() << Logs("farm.farm");
  EXPECT_EQ(s["failed"].get<int>() + s["missing"].get<int>(), 0) << s.dump();
  ExpectSameFrames("local", "farm", 120);
  // The folder keeps what each task needs.
  std::ifstream tasks(Path("farm.farm/tasks-1.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(tasks), {}),
            "0 1-20\n1 21-40\n2 41-60\n3 61-80\n4 81-100\n5 101-120\n");
  std::ifstream preset(Path("farm.farm/preset.json")), given(clitest::kVignette);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(preset), {}),
            std::string(std::istreambuf_iterator<char>(given), {}));
  // Nothing is left to resume.
  const Result again = Farm({"resume", "farm.farm"});
  EXPECT_EQ(again.code, 0) << Describe(again);
  EXPECT_NE(again.out.find("nothing to resume"), std::string::npos) << again.out;
}

// Intra-only codecs: the joined clip's frames are the local render's, bit for bit, and its
// audio, timing and tags are the input's as a local render carries them.
TEST_F(FarmCluster, ClipInSegmentsEqualsALocalRender) {
  struct Case {
    const char* name;
    const char* make;  // ffmpeg options for the input clip
    const char* out;
    std::vector<std::string> options;
    int tasks;
    const char* pixFmt;
  } cases[] = {
      {"ProRes with audio, 10 s",
       "-t 10 -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -c:a pcm_s16le -c:s mov_text "
       "clip.mov",
       ".mov",
       // Keys across the segments: each task takes them at the clip's own frame numbers.
       {"--set", "out_gain@0=0.9", "--set", "out_gain@9s=0.2:smooth", "--set", "origin@2s=60%,50%"},
       4,
       "yuv422p10le"},
      {"FFV1 with audio, 3 s, frames 10-69",
       "-t 3 -c:v ffv1 -pix_fmt yuv444p10le -c:a flac -c:s srt clip.mkv",
       ".mkv",
       {"--frames", "10-69"},
       3,
       "yuv444p10le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = std::string("clip") + (std::string(c.out) == ".mov" ? ".mov" : ".mkv");
    // Subtitles that cross the segments' seams (at 2.5 s and 5 s) and one inside a segment.
    std::ofstream(Path("subs.srt")) << "1\n00:00:00,500 --> 00:00:01,200\nfirst\n\n"
                                       "2\n00:00:01,300 --> 00:00:02,700\nacross\n\n"
                                       "3\n00:00:04,900 --> 00:00:05,300\nseam\n\n";
    Ffmpeg(std::string("-loop 1 -framerate 24 -i ") + kDune +
           " -f lavfi -i sine=frequency=440:sample_rate=48000 -i subs.srt "
           "-vf scale=320:180,hue=h=t*36 -metadata title=Dune -map 0:v -map 1:a -map 2:s " +
           c.make);
    const std::string local = std::string("local") + c.out, farm = std::string("farm") + c.out;
    std::vector<std::string> args{"--preset", clitest::kVignette, "--set", "feather=30"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::string> render{"render", in, local};
    render.insert(render.end(), args.begin(), args.end());
    ASSERT_EQ(Ovalith(render).code, 0);
    std::vector<std::string> submit{"submit", in, farm, "--tasks", std::to_string(c.tasks)};
    submit.insert(submit.end(), args.begin(), args.end());
    const Result r = Farm(submit);
    ASSERT_EQ(r.code, 0) << Describe(r);
    EXPECT_NE(r.out.find("join: job"), std::string::npos) << r.out;
    WaitIdle();
    ASSERT_TRUE(fs::exists(Path(farm))) << Logs("farm.farm") << Files().size();
    EXPECT_FALSE(fs::exists(Path("farm.farm/segments")));
    EXPECT_EQ(Status("farm.farm")["joined"], true);

    const auto hashes = FrameHashes(farm, c.pixFmt);
    EXPECT_EQ(hashes.size(), FrameHashes(local, c.pixFmt).size());
    EXPECT_EQ(hashes, FrameHashes(local, c.pixFmt));
    EXPECT_EQ(FrameTimes(farm), FrameTimes(local));
    EXPECT_EQ(AudioPackets(farm), AudioPackets(local));
    EXPECT_EQ(PacketHash(farm, "a"), PacketHash(local, "a"));
    EXPECT_EQ(PacketHash(farm, "s"), PacketHash(local, "s"));
    EXPECT_EQ(Sh(std::string(FFPROBE) +
                 " -v error -select_streams s -show_entries "
                 "packet=pts,duration -of csv " +
                 farm),
              Sh(std::string(FFPROBE) +
                 " -v error -select_streams s -show_entries "
                 "packet=pts,duration -of csv " +
                 local));
    const json pf = Probe(farm), pl = Probe(local);
    EXPECT_EQ(clitest::Tag(pf["format"], "title"), "Dune");
    EXPECT_EQ(pf["format"]["duration"], pl["format"]["duration"]);
    EXPECT_EQ(pf["streams"].size(), pl["streams"].size());
    fs::remove_all(Path("farm.farm"));
    fs::remove(Path(farm));
  }
}

// A long-GOP codec: each segment starts on a key frame, and the join has every frame once, at
// the local render's times.
TEST_F(FarmCluster, LongGopSegmentsJoinSeamlessly) {
  Ffmpeg(std::string("-loop 1 -framerate 24 -i ") + kDune +
         " -f lavfi -i sine=frequency=440:sample_rate=48000 -vf scale=320:180,hue=h=t*36 -t 4 "
         "-map 0:v -map 1:a -c:v prores_ks -c:a pcm_s16le clip.mov");
  ASSERT_EQ(Ovalith({"render", "clip.mov", "local.mkv", "--codec", "h264"}).code, 0);
  const Result r = Farm({"submit", "clip.mov", "farm.mkv", "--codec", "h264", "--tasks", "4"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  WaitIdle();
  ASSERT_TRUE(fs::exists(Path("farm.mkv"))) << Logs("farm.farm");
  const std::vector<long> times = FrameTimes("farm.mkv");
  EXPECT_EQ(times, FrameTimes("local.mkv"));
  ASSERT_EQ(times.size(), 96u);
  std::istringstream keys(Sh(std::string(FFPROBE) +
                             " -v error -select_streams v -show_entries frame=key_frame -of "
                             "csv=p=0 farm.mkv"));
  std::vector<int> keyFrames;
  int n = 0;
  for (std::string line; std::getline(keys, line);) {
    if (line.empty()) continue;
    if (line[0] == '1') keyFrames.push_back(n);
    ++n;
  }
  EXPECT_EQ(keyFrames, (std::vector<int>{0, 24, 48, 72}));
  EXPECT_EQ(PacketHash("farm.mkv", "a"), PacketHash("local.mkv", "a"));
}

// One array task cancelled before it ran; resume submits just its frames.
TEST_F(FarmCluster, CancelledTaskIsResumed) {
  MakeSequence(24, "160:90");
  ASSERT_EQ(Ovalith({"render", "src.####.exr", "local.####.exr", "--frames", "1-24"}).code, 0);
  const Result r = Farm({"submit", "src.####.exr", "farm.####.exr", "--frames", "1-24", "--tasks",
                         "4", "--sbatch-arg=--hold"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const std::string id = JobId(r);
  Sh("scancel " + id + "_2");
  Sh("scontrol release " + id);
  WaitIdle();
  json s = Status("farm.farm");
  EXPECT_EQ(s["done"], 18) << s.dump() << Logs("farm.farm");
  // Failed where accounting keeps the cancelled task; without it the controller forgets a task
  // cancelled before it ran, and the files alone show its frames missing.
  EXPECT_EQ(s["failed"].get<int>() + s["missing"].get<int>(), 6) << s.dump();
  if (s["accounting"] == true) {
    EXPECT_EQ(s["failed"], 6) << s.dump();
  }
  EXPECT_FALSE(fs::exists(Path("farm.0013.exr")));

  const Result resumed = Farm({"resume", "farm.farm"});
  ASSERT_EQ(resumed.code, 0) << Describe(resumed);
  EXPECT_NE(resumed.out.find("1 task, 6 frames"), std::string::npos) << resumed.out;
  std::ifstream tasks(Path("farm.farm/tasks-2.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(tasks), {}), "0 13-18\n");
  // Every submission of the job takes its sbatch options, --hold too.
  Sh("scontrol release " + JobId(resumed));
  WaitIdle();
  s = Status("farm.farm");
  EXPECT_EQ(s["done"], 24) << s.dump() << Logs("farm.farm");
  ExpectSameFrames("local", "farm", 24);
}

// A task killed outright in the middle of its frames: what it wrote is whole, it leaves no
// frame half written, and resume finishes the rest (clearing the killed task's temporaries).
TEST_F(FarmCluster, TaskKilledMidFrameLeavesNoPartialOutput) {
  MakeSequence(40, "1280:720");
  ASSERT_EQ(Ovalith({"render", "src.####.exr", "local.####.exr", "--frames", "1-40"}).code, 0);
  const Result r = Farm({"submit", "src.####.exr", "farm.####.exr", "--frames", "1-40", "--tasks",
                         "1", "--threads", "1"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const std::string id = JobId(r);
  // Killed once its first frame is out, so that it dies among its frames.
  for (int i = 0; i < 3000 && !fs::exists(Path("farm.0001.exr")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Sh("scancel --signal=KILL --full " + id);
  WaitIdle();
  const json s = Status("farm.farm");
  const int done = s["done"].get<int>();
  EXPECT_LT(done, 40) << "the task finished before it was killed; nothing was tested";
  // The controller still holds the killed task, so its frames count as failed.
  EXPECT_EQ(s["failed"].get<int>(), 40 - done) << s.dump();
  for (int f = 1; f <= 40; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "farm.%04d.exr", f);
    if (!fs::exists(Path(name))) continue;
    std::snprintf(name, sizeof name, ".%04d.exr", f);
    EXPECT_EQ(clitest::Read<float>(Path(std::string("farm") + name)).data,
              clitest::Read<float>(Path(std::string("local") + name)).data)
        << "frame " << f;
  }
  const Result resumed = Farm({"resume", "farm.farm"});
  ASSERT_EQ(resumed.code, 0) << Describe(resumed);
  WaitIdle();
  EXPECT_EQ(Status("farm.farm")["done"], 40) << Logs("farm.farm");
  ExpectSameFrames("local", "farm", 40);
  EXPECT_EQ(Hidden(), std::vector<std::string>{});
}

// A line break or a carriage return wherever a value reaches a job script: in the folder
// `submit` runs from, its Slurm options and job folder, and in a job folder copied or edited
// before `resume`. Each is refused, and no command hidden behind one runs on the node.
TEST_F(FarmCluster, NothingRunsThroughALineBreak) {
  MakeSequence(2, "32:18");
  const Result first = Farm({"submit", "src.####.exr", "farm.####.exr", "--frames", "1-2",
                             "--tasks", "1", "--sbatch-arg=--comment=plain"});
  ASSERT_EQ(first.code, 0) << Describe(first);
  WaitIdle();
  fs::remove(Path("farm.0002.exr"));  // so that resume has a frame to submit
  const std::string src = Path("src.####.exr").string(), out = Path("out.####.exr").string();
  const std::string job = Path("farm.farm").string();
  const json good = json::parse(std::ifstream(job + "/job.json"));
  for (const std::string c : {"\n", "\r"}) {
    const std::string bad = c + "touch PWNED #";
    struct Submit {
      const char* name;
      std::vector<std::string> args;
      std::string cwd;
    } submits[] = {
        {"the current folder", {}, "wd" + bad},
        {"--partition", {"--partition=farm" + bad}, ""},
        {"--time", {"--time=10" + bad}, ""},
        {"--sbatch-arg", {"--sbatch-arg=--comment=x" + bad}, ""},
        {"--job-dir", {"--job-dir=" + Path("j" + bad + ".farm").string()}, ""},
    };
    for (const Submit& p : submits) {
      SCOPED_TRACE(p.name + std::string(c == "\n" ? " with \\n" : " with \\r"));
      std::vector<std::string> args{"farm", "submit", src, out, "--frames", "1-2"};
      args.insert(args.end(), p.args.begin(), p.args.end());
      const fs::path where = p.cwd.empty() ? dir_ : Path(p.cwd);
      fs::create_directories(where);
      const Result r = clitest::Run(args, where);
      EXPECT_EQ(r.code, 2) << Describe(r);
    }
    // A copy of the job folder under such a name, and job.json's fields edited.
    const std::string moved = Path("moved" + bad + ".farm").string();
    fs::copy(job, moved, fs::copy_options::recursive);
    const Result m = Farm({"resume", moved});
    EXPECT_EQ(m.code, 2) << Describe(m);
    for (const char* field : {"workdir", "command", "in", "options", "sbatch"}) {
      SCOPED_TRACE(std::string("job.json's ") + field);
      json j = good;
      json& v = j[field].is_array() ? j[field][0] : j[field];
      v = v.get<std::string>() + bad;
      fs::remove(job + "/job.json");
      std::ofstream(job + "/job.json") << j.dump(2);
      const Result r = Farm({"resume", job});
      EXPECT_EQ(r.code, 2) << Describe(r);
    }
  }
  // The untouched job resumes: the refusals were the edits'.
  fs::remove(job + "/job.json");
  std::ofstream(job + "/job.json") << good.dump(2);
  const Result resumed = Farm({"resume", job});
  EXPECT_EQ(resumed.code, 0) << Describe(resumed);
  WaitIdle();
  EXPECT_TRUE(fs::exists(Path("farm.0002.exr"))) << Logs(job);
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    EXPECT_NE(e.path().filename(), "PWNED") << e.path();
  EXPECT_FALSE(fs::exists("/PWNED"));
}

// The test cluster takes 200 tasks in one array (its MaxArraySize): more are refused with that
// limit named, asked of the cluster beyond Slurm's default of 1001, and named from the cluster
// after sbatch refuses below it. Nothing is left behind either way.
TEST_F(FarmCluster, ArraysBeyondTheClustersLimitAreRefusedWithIt) {
  MakeSequence(201, "16:9");
  struct Case {
    const char* frames;
    int code;
  } cases[] = {{"1-1500", 2}, {"1-201", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const Result r =
        Farm({"submit", "src.####.exr", "farm.####.exr", "--frames", c.frames, "--chunk", "1"});
    EXPECT_EQ(r.code, c.code) << Describe(r);
    EXPECT_NE(r.err.find("MaxArraySize is 200"), std::string::npos) << Describe(r);
    EXPECT_FALSE(fs::exists(Path("farm.farm")));
  }
  const Result ok = Farm({"submit", "src.####.exr", "farm.####.exr", "--frames", "1-200", "--chunk",
                          "1", "--dry-run"});
  EXPECT_EQ(ok.code, 0) << Describe(ok);
}

}  // namespace
