// The farm's job folder without a cluster: how frames are split, that the task scripts hand
// every word to the render unchanged whatever it holds, and the command's refusals (each with
// nothing submitted and no job folder left).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "Support.h"
#include "VideoSupport.h"
#include "cli/farm/Folder.h"
#include "cli/farm/Job.h"
#include "cli/files/Errors.h"

namespace {
namespace fs = std::filesystem;
using clitest::CliTest;
using clitest::Describe;
using clitest::VideoTest;
using nlohmann::json;
using ovalith::farm::Job;
using ovalith::farm::JobKind;
using ovalith::farm::Part;
using ovalith::farm::SplitFrames;

// Every control character: each could end or split a line of a script or of its comments.
std::vector<std::string> ControlCharacters() {
  std::vector<std::string> c;
  for (int b = 1; b < 0x20; ++b) c.push_back(std::string(1, static_cast<char>(b)));
  c.push_back("\x7f");
  return c;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Ranges(const std::vector<Part>& parts) {
  std::string s;
  for (const Part& p : parts)
    s += (s.empty() ? "" : " ") + std::to_string(p.first) + "-" + std::to_string(p.last);
  return s;
}

TEST(FarmSplit, ChunksAndEqualTasksCoverTheRangeOnce) {
  struct Case {
    long long first, last, chunk, tasks;
    const char* parts;
  } cases[] = {
      {1, 120, 0, 6, "1-20 21-40 41-60 61-80 81-100 101-120"},
      {0, 9, 0, 4, "0-2 3-5 6-7 8-9"},  // lengths differ by one at most, longer first
      {1, 10, 4, 0, "1-4 5-8 9-10"},    // the last chunk takes what is left
      {5, 5, 10, 0, "5-5"},
      {1, 3, 0, 8, "1-1 2-2 3-3"},  // never more tasks than frames
  };
  for (const Case& c : cases)
    EXPECT_EQ(Ranges(SplitFrames(c.first, c.last, c.chunk, c.tasks)), c.parts)
        << c.first << "-" << c.last << " chunk " << c.chunk << " tasks " << c.tasks;
}

// Every path and option goes through the shell of a farm node: the task must receive each word
// exactly, and nothing in them may run.
class FarmScript : public CliTest {};

TEST_F(FarmScript, HandsEveryWordToTheRenderUnchanged) {
  const fs::path odd = Path("it's $(touch pwned) `touch pwned2` \"q\" ; rm -rf x & $HOME");
  fs::create_directories(odd);
  const fs::path recorder = odd / "ovalith";
  {
    std::ofstream f(recorder);
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n";
  }
  fs::permissions(recorder, fs::perms::owner_all);
  for (const JobKind kind : {JobKind::Sequence, JobKind::Clip}) {
    SCOPED_TRACE(kind == JobKind::Clip ? "clip" : "sequence");
    Job job;
    job.kind = kind;
    job.dir = (odd / "job'dir").string();
    job.workdir = odd.string();
    job.command = recorder.string();
    job.in = (odd / (kind == JobKind::Clip ? "in $(x).mov" : "in.####.exr")).string();
    job.out = (odd / (kind == JobKind::Clip ? "out'.mov" : "out.####.exr")).string();
    job.options = {"--set", "feather=3'0",      "--preset", job.Path("preset.json"),
                   "--set", "a=$(touch pwned3)"};
    ovalith::farm::Submission sub;
    sub.parts = {{1, 4, "segments/frames-1-4.mov"}, {5, 9, "segments/frames-5-9.mov"}};
    const fs::path script = Path("task.sh");
    std::ofstream(script) << ovalith::farm::ArrayScript(job, sub, 1);
    const std::string record = Path("args.txt").string();
    const std::string cmd = "cd / && RECORD='" + record + "' SLURM_ARRAY_TASK_ID=1 sh '" +
                            script.string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << ovalith::farm::ArrayScript(job, sub, 1);
    std::ifstream in(record);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    std::vector<std::string> want{
        "render", job.in, kind == JobKind::Clip ? job.Path("segments/frames-5-9.mov") : job.out};
    want.insert(want.end(), job.options.begin(), job.options.end());
    want.insert(want.end(), {"--frames", "5-9"});
    if (kind == JobKind::Sequence) want.push_back("--skip-existing");
    EXPECT_EQ(got, want);
    for (const char* planted : {"pwned", "pwned2", "pwned3"}) {
      EXPECT_FALSE(fs::exists(odd / planted)) << planted;
      EXPECT_FALSE(fs::exists(fs::path("/") / planted)) << planted;
    }
    // An array index the job does not have runs nothing.
    fs::remove(record);
    const std::string stray = "RECORD='" + record + "' SLURM_ARRAY_TASK_ID=7 sh '" +
                              script.string() + "' > /dev/null 2>&1";
    EXPECT_NE(std::system(stray.c_str()), 0);
    EXPECT_FALSE(fs::exists(record));
  }
}

// Refusals: each says why, exits 1 or 2, submits nothing and leaves no job folder behind.
class FarmRefusal : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    Ffmpeg("-f lavfi -i color=c=gray:s=32x18:d=1 -frames:v 3 -start_number 1 in.%04d.png");
    fs::create_directory(Path("plain"));
    // A controller nobody listens on.
    std::ofstream(Path("dead.conf")) << "ClusterName=dead\nSlurmctldHost=localhost(127.0.0.1)\n"
                                        "SlurmctldPort=9\nAuthType=auth/none\n"
                                        "NodeName=n CPUs=1\nPartitionName=p Nodes=n Default=YES\n";
  }
};

TEST_F(FarmRefusal, SaysWhyAndSubmitsNothing) {
  const std::string seq[] = {"farm", "submit", "in.####.png", "out.####.png", "--frames", "1-3"};
  const std::vector<std::string> submit(std::begin(seq), std::end(seq));
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = submit;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::ofstream(Path("out.0002.png")) << "kept";
  const bool haveSbatch = std::system("command -v sbatch > /dev/null 2>&1") == 0;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* says;
  } cases[] = {
      {"not a job folder", {"farm", "status", "plain"}, {}, 2, "is not a farm job folder"},
      {"no folder at all", {"farm", "resume", "nowhere"}, {}, 2, "is not a folder"},
      {"an output that exists", submit, {}, 2, "out.0002.png"},
      {"no sbatch", with({"-y"}), {"PATH=/nonexistent"}, 1, "sbatch is not on PATH"},
      {"a single image", {"farm", "submit", "in.0001.png", "one.png"}, {}, 2, "image sequence"},
      {"a file every task would write",
       with({"-y", "--save-preset", "p.json"}),
       {},
       2,
       "--save-preset"},
      {"a track each task would make its own",
       with({"-y", "--follow", "face"}),
       {},
       2,
       "ovalith track"},
      {"the tracker of such a track",
       with({"-y", "--follow-method", "kcf"}),
       {},
       2,
       "--follow-method is not for a farm render"},
      {"a render option that is wrong", with({"-y", "--threads", "0"}), {}, 2, "--threads"},
      {"a word neither command takes", with({"-y", "--colour", "red"}), {}, 2, "'--colour'"},
      {"chunk and tasks", with({"-y", "--chunk", "2", "--tasks", "2"}), {}, 2, "give one"},
      {"an unreachable controller",
       with({"-y"}),
       {"SLURM_CONF=" + Path("dead.conf").string()},
       1,
       "nothing was submitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "an unreachable controller" && !haveSbatch) {
      std::cout << "[ SKIPPED  ] " << c.name << ": sbatch is not installed\n";
      continue;
    }
    // Through env(1), which replaces a variable where the test's runner would add a second.
    std::vector<std::string> args = c.env;
    args.push_back(OVALITH_COMMAND);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const clitest::Result r = clitest::RunProgram("/usr/bin/env", args, dir_);
    EXPECT_EQ(r.code, c.code) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
    EXPECT_FALSE(fs::exists(Path("out.farm")));
    EXPECT_FALSE(fs::exists(Path("one.farm")));
  }
  std::ifstream kept(Path("out.0002.png"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

TEST_F(FarmRefusal, DryRunPrintsTheScriptAndWritesNothing) {
  const clitest::Result r = clitest::RunProgram(
      "/usr/bin/env",
      {"PATH=/nonexistent", OVALITH_COMMAND, "farm", "submit", "in.####.png", "out.####.png",
       "--frames", "1-3", "--tasks", "2", "--dry-run", "--set", "feather=20"},
      dir_);
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("0) frames='1-2' ;;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1) frames='3-3' ;;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'--set' 'feather=20'"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(Path("out.farm")));
}

}  // namespace

namespace {

// A sequence job as `farm submit` writes it, in DIR, with one submission.
Job GoodJob(const fs::path& dir) {
  Job job;
  job.dir = (dir / "out.farm").string();
  job.command = "/usr/bin/ovalith";
  job.workdir = dir.string();
  job.in = (dir / "in.####.png").string();
  job.out = (dir / "out.####.png").string();
  job.options = {"--set", "feather=20", "--preset", job.Path("preset.json")};
  job.first = 1;
  job.last = 4;
  job.sbatch = {"--partition=farm", "--time=1:00"};
  job.parts = {{1, 2, ""}, {3, 4, ""}};
  job.submissions = {{"12", "", "submit-1.sh", "tasks-1.txt", "", {{1, 2, ""}, {3, 4, ""}}}};
  return job;
}

}  // namespace

// One check stands before every value a script or sbatch is given: whatever field holds a
// control character, the job is refused and no script is written for it.
TEST(FarmScriptValues, NoControlCharacterReachesAScript) {
  const Job good = GoodJob("/tmp/farm-job");
  ASSERT_NO_THROW(ovalith::farm::CheckJob(good));
  ASSERT_NO_THROW(ovalith::farm::ArrayScript(good, good.submissions[0], 1));
  struct Place {
    const char* name;
    std::function<void(Job&, const std::string&)> put;
  } places[] = {
      {"job folder", [](Job& j, const std::string& c) { j.dir = "/tmp/x" + c + "y.farm"; }},
      {"command", [](Job& j, const std::string& c) { j.command += c; }},
      {"working directory", [](Job& j, const std::string& c) { j.workdir += c + "z"; }},
      {"IN", [](Job& j, const std::string& c) { j.in = "/tmp/in" + c + ".####.png"; }},
      {"OUT", [](Job& j, const std::string& c) { j.out = "/tmp/out" + c + ".####.png"; }},
      {"render option", [](Job& j, const std::string& c) { j.options[1] += c; }},
      {"--partition", [](Job& j, const std::string& c) { j.sbatch[0] += c; }},
      {"--time", [](Job& j, const std::string& c) { j.sbatch[1] = "--time=1" + c + ":00"; }},
  };
  for (const Place& p : places)
    for (const std::string& c : ControlCharacters()) {
      SCOPED_TRACE(std::string(p.name) + " with byte " + std::to_string(c[0]));
      Job job = good;
      p.put(job, c);
      EXPECT_THROW(ovalith::farm::CheckJob(job), ovalith::UsageError);
      EXPECT_THROW(ovalith::farm::ArrayScript(job, job.submissions[0], 1), ovalith::UsageError);
      // The join script holds the folder, the command, the working directory and sbatch's
      // options; the others it never writes.
      const std::string name = p.name;
      if (name != "IN" && name != "OUT" && name != "render option") {
        EXPECT_THROW(ovalith::farm::JoinScript(job, 1, "12"), ovalith::UsageError);
      }
    }
}

// job.json as `farm resume` and `farm join` find it: every field, as a hand or another user
// could have edited it, is checked against what submit writes before anything runs.
class FarmJobFile : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    job_ = GoodJob(dir_);
    fs::create_directory(job_.dir);
    ::chmod(job_.dir.c_str(), 0755);
    Write(json::parse(ovalith::farm::JobText(job_)));
  }
  void Write(const json& j, const std::string& folder = "") const {
    const fs::path file = fs::path(folder.empty() ? job_.dir : folder) / "job.json";
    fs::remove(file);
    std::ofstream(file) << j.dump(2);
    ::chmod(file.c_str(), 0644);
  }
  json Good() const { return json::parse(ovalith::farm::JobText(job_)); }
  Job job_;
};

TEST_F(FarmJobFile, EveryFieldIsCheckedOnReading) {
  ASSERT_NO_THROW(ovalith::farm::ReadJob(job_.dir, true));
  // Control characters in each text field, and in the folder's own path.
  const std::vector<std::function<json&(json&)>> fields = {
      [](json& j) -> json& { return j["command"]; },
      [](json& j) -> json& { return j["workdir"]; },
      [](json& j) -> json& { return j["in"]; },
      [](json& j) -> json& { return j["out"]; },
      [](json& j) -> json& { return j["options"][1]; },
      [](json& j) -> json& { return j["sbatch"][0]; },
      [](json& j) -> json& { return j["submissions"][0]["job"]; },
      [](json& j) -> json& { return j["submissions"][0]["script"]; },
      [](json& j) -> json& { return j["submissions"][0]["tasks"]; },
  };
  for (size_t f = 0; f < fields.size(); ++f)
    for (const std::string& c : ControlCharacters()) {
      SCOPED_TRACE("field " + std::to_string(f) + " with byte " + std::to_string(c[0]));
      json j = Good();
      json& v = fields[f](j);
      v = v.get<std::string>() + c + "touch PWNED #";
      Write(j);
      EXPECT_THROW(ovalith::farm::ReadJob(job_.dir, false), ovalith::UsageError);
    }
  Write(Good());
  for (const std::string& c : ControlCharacters()) {
    SCOPED_TRACE("the folder's path with byte " + std::to_string(c[0]));
    const fs::path moved = Path("moved" + c + "touch PWNED #.farm");
    fs::create_directory(moved);
    ::chmod(moved.c_str(), 0755);
    Write(Good(), moved.string());
    EXPECT_THROW(ovalith::farm::ReadJob(moved.string(), true), ovalith::UsageError);
    fs::remove_all(moved);
  }

  // Structure and ranges: each edit as a hand or a crafted file makes it.
  const auto with = [&](std::function<void(json&)> edit) {
    json j = Good();
    edit(j);
    return j.dump();
  };
  const long long big = 1000000000000000LL;
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"no parts", with([](json& j) { j["parts"] = json::array(); }), "no parts"},
      {"INT64_MIN first", with([](json& j) { j["first"] = INT64_MIN; }), "outside 0-999999999"},
      {"INT64_MAX last", with([](json& j) {
         j["last"] = INT64_MAX;
         j["parts"][1]["last"] = INT64_MAX;
       }),
       "outside 0-999999999"},
      {"a part of 10^15 frames", with([&](json& j) {
         j["kind"] = "clip";
         j["out"] = (fs::path(j["out"].get<std::string>()).parent_path() / "o.mov").string();
         j["last"] = big;
       }),
       "outside"},
      {"parts that leave a gap", with([](json& j) { j["parts"][1]["first"] = 4; }), "do not cover"},
      {"a part beyond the frames",
       with([](json& j) { j["submissions"][0]["parts"][1]["last"] = 9; }), "outside the frames"},
      {"an unknown kind", with([](json& j) { j["kind"] = "film"; }), "neither"},
      {"a word for sbatch that is no option",
       with([](json& j) { j["sbatch"].push_back("other.sh"); }), "no option of sbatch"},
      {"a script that is not the job's",
       with([](json& j) { j["submissions"][0]["script"] = "../../x.sh"; }), "files are not those"},
      {"a job id that is not one", with([](json& j) { j["submissions"][0]["job"] = "12;rm"; }),
       "not Slurm job ids"},
      {"a key of no farm job", with([](json& j) { j["shell"] = "sh"; }), "\"shell\""},
      {"a missing key", with([](json& j) { j.erase("workdir"); }), "\"workdir\""},
      {"a relative command", with([](json& j) { j["command"] = "ovalith"; }), "not absolute"},
      {"a key given twice",
       [&] {
         std::string t = Good().dump();
         return t.substr(0, t.size() - 1) + ",\"first\":0}";
       }(),
       "\"first\" is given twice"},
      {"not JSON", "{\"format\":", "not a readable farm job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("out.farm/job.json"));
    std::ofstream(Path("out.farm/job.json")) << c.text;
    ::chmod(Path("out.farm/job.json").c_str(), 0644);
    try {
      ovalith::farm::ReadJob(job_.dir, false);
      ADD_FAILURE() << "read";
    } catch (const ovalith::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// A job runs from its folder only when the folder and job.json are the user's own, not
// writable by others and no links.
TEST_F(FarmJobFile, ForeignOrWritableFoldersAreNotRun) {
  const std::string file = Path("out.farm/job.json").string();
  struct Case {
    const char* name;
    std::function<void()> make, undo;
    const char* says;
  } cases[] = {
      {"a folder others can write", [&] { ::chmod(job_.dir.c_str(), 0777); },
       [&] { ::chmod(job_.dir.c_str(), 0755); }, "can be written by other users"},
      {"a job.json the group can write", [&] { ::chmod(file.c_str(), 0664); },
       [&] { ::chmod(file.c_str(), 0644); }, "can be written by other users"},
      {"a job.json that is a link",
       [&] {
         fs::rename(file, Path("elsewhere.json"));
         fs::create_symlink(Path("elsewhere.json"), file);
       },
       [&] {
         fs::remove(file);
         fs::rename(Path("elsewhere.json"), file);
       },
       "is a link"},
      {"a job.json of another user", [&] { ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0); },
       [&] { ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0); }, "belongs to user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "a job.json of another user" && ::geteuid() != 0) continue;
    c.make();
    try {
      ovalith::farm::ReadJob(job_.dir, true);
      ADD_FAILURE() << "read";
    } catch (const ovalith::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    // Status only reads: it shows another user's job.
    if (std::string(c.name) != "a job.json that is a link") {
      EXPECT_NO_THROW(ovalith::farm::ReadJob(job_.dir, false));
    }
    c.undo();
  }
  EXPECT_NO_THROW(ovalith::farm::ReadJob(job_.dir, true));
}

// The folder is made or refused in one step, and nothing inside is written through a link.
TEST_F(CliTest, FarmFolderIsMadeAtOnceAndFollowsNoLink) {
  using ovalith::farm::Folder;
  fs::create_directory(Path("there"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  fs::create_symlink(Path("there"), Path("linked"));
  for (const char* planted : {"there", "dangling", "linked"})
    EXPECT_THROW(Folder::Create(Path(planted).string()), ovalith::UsageError) << planted;
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_THROW(Folder::Open(Path("linked").string(), "linked", false), ovalith::UsageError);

  Folder f = Folder::Create(Path("job.farm").string());
  // Names planted inside (as by someone who could write there) are replaced, never followed.
  std::ofstream(Path("victim")) << "kept";
  fs::create_symlink(Path("victim"), Path("job.farm/job.json"));
  f.Write("job.json", "{}", false, true);
  EXPECT_EQ(Slurp(Path("victim")), "kept");
  EXPECT_FALSE(fs::is_symlink(Path("job.farm/job.json")));
  fs::create_symlink(Path("victim"), Path("job.farm/preset.json"));
  EXPECT_THROW(f.Write("preset.json", "x", false, false), ovalith::RunError);
  EXPECT_EQ(Slurp(Path("victim")), "kept");
  fs::create_symlink(Path("there"), Path("job.farm/logs"));
  EXPECT_THROW(f.MakeFolder("logs"), ovalith::RunError);
  EXPECT_THROW(f.Read("preset.json", 100, false), ovalith::UsageError);
  struct stat st {};
  ASSERT_EQ(::stat(Path("job.farm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
}
