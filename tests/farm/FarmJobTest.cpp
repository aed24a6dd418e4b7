// The farm's job folder without a cluster: how frames are split, that the task scripts hand
// every word to the render unchanged whatever it holds, and the command's refusals (each with
// nothing submitted and no job folder left).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "Support.h"
#include "VideoSupport.h"
#include "cli/farm/Folder.h"
#include "cli/farm/Job.h"
#include "cli/farm/Join.h"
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

// Writes the parts as one line, so a whole split is compared and printed as a single string: {1,4}
// and {5,9} give "1-4 5-9", and no parts give "".
std::string Ranges(const std::vector<Part>& parts) {
  std::string s;
  for (const Part& p : parts)
    s += (s.empty() ? "" : " ") + std::to_string(p.first) + "-" + std::to_string(p.last);
  return s;
}

// Each case sets either chunk or tasks and leaves the other at 0. Ten frames over 4 tasks give 2
// each with 2 left over, so the first two parts take 3 frames: 0-2, 3-5, 6-7, 8-9.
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
  // Ranges returns a std::string, so the comparison with the table's const char* is by text and
  // not by address.
  for (const Case& c : cases)
    EXPECT_EQ(Ranges(SplitFrames(c.first, c.last, c.chunk, c.tasks)), c.parts)
        << c.first << "-" << c.last << " chunk " << c.chunk << " tasks " << c.tasks;
}

// Every path and option goes through the shell of a farm node: the task must receive each word
// exactly, and nothing in them may run.
class FarmScript : public CliTest {};

// A small shell script takes the place of the render and writes down the words it was given. The
// generated task script is then run with sh, as a node would run it, and the recorded list is
// compared with the expected one.
TEST_F(FarmScript, HandsEveryWordToTheRenderUnchanged) {
  // One folder name with a quote, both forms of command substitution, double quotes, a semicolon,
  // an ampersand and a variable. It must hold no slash, or it would become several folders. The
  // command, the working folder, the input and the output all lie under it.
  const fs::path odd = Path("it's $(touch pwned) `touch pwned2` \"q\" ; rm -rf x & $HOME");
  fs::create_directories(odd);
  const fs::path recorder = odd / "ovalith";
  {
    // The block closes the file before the script is run: unflushed text would be missing, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream f(recorder);
    // The quoted "$@" keeps each argument whole, and one line is printed per argument, so the
    // test's words must not contain a newline. RECORD comes from the environment, not from an
    // argument.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n";
  }
  // The stream creates the file without the execute bit, and job.command names it directly.
  fs::permissions(recorder, fs::perms::owner_all);
  // The two kinds differ in the output word and in the last option, so both are run with the same
  // odd folder.
  for (const JobKind kind : {JobKind::Sequence, JobKind::Clip}) {
    SCOPED_TRACE(kind == JobKind::Clip ? "clip" : "sequence");
    Job job;
    job.kind = kind;
    job.dir = (odd / "job'dir").string();
    job.workdir = odd.string();
    job.command = recorder.string();
    job.in = (odd / (kind == JobKind::Clip ? "in $(x).mov" : "in.####.exr")).string();
    job.out = (odd / (kind == JobKind::Clip ? "out'.mov" : "out.####.exr")).string();
    // The option values carry a lone quote and a command substitution of their own, since options
    // could be quoted by other code than the paths.
    job.options = {"--set", "feather=3'0",      "--preset", job.Path("preset.json"),
                   "--set", "a=$(touch pwned3)"};
    ovalith::farm::Submission sub;
    // Two parts, so the array indexes are 0 and 1. Index 1 is run below and must pick frames 5-9;
    // a script that ignored the index or counted from 1 would not.
    sub.parts = {{1, 4, "segments/frames-1-4.mov"}, {5, 9, "segments/frames-5-9.mov"}};
    const fs::path script = Path("task.sh");
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before sh reads it.
    std::ofstream(script) << ovalith::farm::ArrayScript(job, sub, 1);
    const std::string record = Path("args.txt").string();
    // Starting in / shows that the script does not depend on the caller's folder. The record and
    // script paths get plain single quotes here, so they must stay outside the odd folder, whose
    // name has a quote in it.
    const std::string cmd = "cd / && RECORD='" + record + "' SLURM_ARRAY_TASK_ID=1 sh '" +
                            script.string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << ovalith::farm::ArrayScript(job, sub, 1);
    std::ifstream in(record);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    // The order of words counts: input, output, the job's options, then the frames. A clip task
    // writes its own part's segment, not job.out, because the tasks would otherwise all write one
    // file.
    std::vector<std::string> want{
        "render", job.in, kind == JobKind::Clip ? job.Path("segments/frames-5-9.mov") : job.out};
    want.insert(want.end(), job.options.begin(), job.options.end());
    want.insert(want.end(), {"--frames", "5-9"});
    // Only a sequence task is told to skip frames that exist; a clip task has one segment file and
    // gets no such word.
    if (kind == JobKind::Sequence) want.push_back("--skip-existing");
    EXPECT_EQ(got, want);
    // A touch that ran would leave its file in the current folder, which is / at the start and may
    // be the job's working folder later, so both are searched.
    for (const char* planted : {"pwned", "pwned2", "pwned3"}) {
      EXPECT_FALSE(fs::exists(odd / planted)) << planted;
      EXPECT_FALSE(fs::exists(fs::path("/") / planted)) << planted;
    }
    // An array index the job does not have runs nothing.
    fs::remove(record);
    // Index 7 is past the two parts. The record was removed first, so one found afterwards could
    // only come from this run, and the exit status must be nonzero for the task to count as
    // failed.
    const std::string stray = "RECORD='" + record + "' SLURM_ARRAY_TASK_ID=7 sh '" +
                              script.string() + "' > /dev/null 2>&1";
    EXPECT_NE(std::system(stray.c_str()), 0);
    EXPECT_FALSE(fs::exists(record));
  }
}

// Refusals: each says why, exits 1 or 2, submits nothing and leaves no job folder behind.
class FarmRefusal : public VideoTest {
 protected:
  // Makes in.0001.png to in.0003.png, which match in.####.png and --frames 1-3. With real input in
  // place, a case fails for the reason it names and not for missing frames.
  void SetUp() override {
    VideoTest::SetUp();
    Ffmpeg("-f lavfi -i color=c=gray:s=32x18:d=1 -frames:v 3 -start_number 1 in.%04d.png");
    // An existing folder with nothing in it: status must refuse it for its content, while
    // "nowhere" is refused because there is no folder.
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
  fs::create_symlink("in.0001.png", Path("linked.0003.png"));
  const bool haveSbatch = std::system("command -v sbatch > /dev/null 2>&1") == 0;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string says;
  } cases[] = {
      {"not a job folder", {"farm", "status", "plain"}, {}, 2, "is not a farm job folder"},
      {"no folder at all", {"farm", "resume", "nowhere"}, {}, 2, "is not a folder"},
      {"an output that exists", submit, {}, 2, "out.0002.png"},
      {"no sbatch", with({"-y"}), {"PATH=/nonexistent"}, 1, "sbatch is not on PATH"},
      {"a single image", {"farm", "submit", "in.0001.png", "one.png"}, {}, 2, "image sequence"},
      {"an output frame that is another input frame",
       {"farm", "submit", "in.####.png", "linked.####.png", "--frames", "1-3", "-y"},
       {},
       2,
       "linked.0003.png' is the input file '" + Path("in.0001.png").string()},
      {"a job folder that is an output frame",
       {"farm", "submit", "in.####.png", "fresh.####.png", "--frames", "1-3", "--job-dir",
        "fresh.0001.png"},
       {},
       2,
       "job folder '" + Path("fresh.0001.png").string() + "' is also written as OUT"},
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
    EXPECT_FALSE(fs::exists(Path("linked.farm")));
    EXPECT_FALSE(fs::exists(Path("fresh.0001.png")));
  }
  std::ifstream kept(Path("out.0002.png"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

// The join checks OUT again before it makes its temporary: what OUT became since the job was
// submitted fails the join (exit 1) with nothing written beside it.
TEST_F(FarmRefusal, JoinRefusesAnOutThatChangedSinceSubmitting) {
  Job job;
  job.kind = JobKind::Clip;
  job.dir = Path("j.farm").string();
  job.in = Path("in.mkv").string();
  job.parts = {{0, 2, "segments/frames-0-2.mkv"}};
  fs::create_directories(Path("j.farm/segments"));
  std::ofstream(job.Path(job.parts[0].segment)) << "segment";
  std::ofstream(job.in) << "clip";
  fs::create_directory(Path("folder.mkv"));
  fs::create_symlink("in.mkv", Path("to-in.mkv"));
  fs::create_symlink("j.farm/segments/frames-0-2.mkv", Path("to-segment.mkv"));
  fs::create_symlink("nowhere.mkv", Path("dangling.mkv"));
  struct Case {
    const char* out;
    bool force;
    const char* says;
  } cases[] = {
      {"folder.mkv", true, "is a folder"},
      {"gone/out.mkv", true, "does not exist"},
      {"to-in.mkv", true, "is the input file"},
      {"to-segment.mkv", true, "is the input file"},
      {"dangling.mkv", false, "exists (submit with --force"},
  };
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    job.out = Path(c.out).string();
    job.force = c.force;
    try {
      ovalith::farm::JoinSegments(job);
      ADD_FAILURE() << "joined";
    } catch (const ovalith::RunError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(listing(), before);
  }
}

// Three frames over two tasks give 1-2 and 3-3, under the array indexes 0 and 1. PATH leads
// nowhere, so a dry run must also work on a machine without sbatch.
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
       "the key 'first' appears twice"},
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
class FarmFolder : public CliTest {};

TEST_F(FarmFolder, IsMadeAtOnceAndFollowsNoLink) {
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

namespace {

// Slurm's clients stood in for by scripts: sbatch logs its arguments and answers with a job id
// (first filling the disk at $FILL, when set), scancel logs what it cancels (failing with
// $SCANCEL_FAILS), scontrol answers $MAX_ARRAY as MaxArraySize or not at all.
class FarmFake : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    Ffmpeg("-f lavfi -i color=c=gray:s=32x18:d=1 -frames:v 3 -start_number 1 in.%04d.png");
    bin_ = Path("bin");
    fs::create_directory(bin_);
    const std::string log = Path("slurm.log").string();
    Tool("sbatch", "[ \"$1\" = --version ] && exit 0\necho \"sbatch $*\" >> '" + log +
                       "'\n[ -n \"${FILL:-}\" ] && cat /dev/zero > \"$FILL\" 2>/dev/null\n"
                       "echo 4242\n");
    Tool("scancel", "echo \"scancel $*\" >> '" + log + "'\n[ -z \"${SCANCEL_FAILS:-}\" ]\n");
    Tool("scontrol",
         "[ -n \"${MAX_ARRAY:-}\" ] || exit 1\necho \"MaxArraySize            = "
         "$MAX_ARRAY\"\n");
    Tool("squeue", "exit 1\n");
    Tool("sacct", "exit 1\n");
  }
  void Tool(const std::string& name, const std::string& body) const {
    std::ofstream(bin_ / name) << "#!/bin/sh\n" << body;
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  clitest::Result Farm(const std::vector<std::string>& args, const fs::path& where,
                       const std::vector<std::string>& env = {}) const {
    std::vector<std::string> a{"PATH=" + bin_.string() + ":/usr/bin:/bin"};
    a.insert(a.end(), env.begin(), env.end());
    a.push_back(OVALITH_COMMAND);
    a.push_back("farm");
    a.insert(a.end(), args.begin(), args.end());
    return clitest::RunProgram("/usr/bin/env", a, where);
  }
  std::string SlurmLog() const { return Slurp(Path("slurm.log")); }
  // Whether a file named PWNED appeared anywhere under the test's folder.
  bool Planted() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path().filename() == "PWNED") return true;
    return fs::exists("/PWNED");
  }
  fs::path bin_;
};

}  // namespace

// A line break (or any control character) in any value of the submission: refused before
// anything is written or submitted.
TEST_F(FarmFake, SubmitRefusesControlCharactersInEveryPlace) {
  const std::string in = Path("in.####.png").string(), out = Path("out.####.png").string();
  const std::string run = "touch PWNED #";
  // Every control character is refused by one check (above); here the places reach it.
  for (const char* c : {"\n", "\r", "\x01", "\x7f"}) {
    const std::string bad = c + run;
    struct Place {
      const char* name;
      std::vector<std::string> args;
      std::string cwd;
    } places[] = {
        {"the current folder", {}, "wd" + bad},
        {"--partition", {"--partition", "farm" + bad}, ""},
        {"--time", {"--time=1:00" + bad}, ""},
        {"--sbatch-arg", {"--sbatch-arg=--comment=x" + bad}, ""},
        {"--job-dir", {"--job-dir", Path("j" + bad + ".farm").string()}, ""},
        {"a render option", {"--set", "feather=2" + bad}, ""},
        {"OUT", {}, ""},
    };
    for (Place& p : places) {
      SCOPED_TRACE(std::string(p.name) + " with byte " + std::to_string(c[0]));
      std::vector<std::string> args{
          "submit", in, std::string(p.name) == "OUT" ? Path("o" + bad + ".####.png").string() : out,
          "--frames", "1-3"};
      args.insert(args.end(), p.args.begin(), p.args.end());
      const fs::path where = p.cwd.empty() ? dir_ : Path(p.cwd);
      fs::create_directories(where);
      const clitest::Result r = Farm(args, where);
      EXPECT_EQ(r.code, 2) << Describe(r);
      EXPECT_NE(r.err.find("cannot carry"), std::string::npos) << Describe(r);
      EXPECT_EQ(SlurmLog(), "");
      for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().extension(), ".farm") << e.path();
    }
  }
  EXPECT_FALSE(Planted());
}

// Words for sbatch that are no options, arrays longer than the cluster takes, and `--` before
// an IN whose name starts with '-'.
TEST_F(FarmFake, SubmitRefusesWhatSbatchWouldMisread) {
  const std::vector<std::string> seq{"submit", "in.####.png", "out.####.png", "--frames", "1-3"};
  const auto with = [&](std::vector<std::string> extra, std::vector<std::string> base = {}) {
    std::vector<std::string> a = base.empty() ? seq : base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::vector<std::string> many{
      "submit", "in.####.png", "out.####.png", "--frames", "1-2000", "--chunk", "1"};
  // A clip that declares 2^31-1 frames in its sample table (and holds 12).
  Ffmpeg(
      "-f lavfi -i testsrc2=size=64x48:rate=24:duration=0.5 -c:v libx264 -pix_fmt yuv420p "
      "-movflags +faststart small.mp4");
  std::string data = Slurp(Path("small.mp4"));
  const size_t stts = data.find("stts");
  ASSERT_NE(stts, std::string::npos);
  data.replace(stts + 12, 4, std::string("\x7f\xff\xff\xff", 4));
  std::ofstream(Path("vast.mp4"), std::ios::binary) << data;
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    const char* says;
  } cases[] = {
      {"a script for sbatch", with({"--sbatch-arg", "other.sh"}), {}, "'other.sh' is no option"},
      {"a lone dash", with({"--sbatch-arg=-"}), {}, "is no option of sbatch"},
      {"the end of sbatch's options", with({"--sbatch-arg=--"}), {}, "is no option of sbatch"},
      {"more tasks than Slurm's default", many, {}, "2000 tasks, more than an array takes"},
      {"more tasks than the cluster takes", many, {"MAX_ARRAY=1500"}, "MaxArraySize is 1500"},
      {"a clip of 2^31-1 frames",
       {"submit", "vast.mp4", "vast.mkv"},
       {},
       "2147483647 frames 0-2147483646 in parts of 500 make 4294968 tasks"},
      {"options after --",
       {"submit", "--", "in.####.png", "out.####.png", "--frames", "1-3"},
       {},
       "follows `--`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const clitest::Result r = Farm(c.args, dir_, c.env);
    EXPECT_EQ(r.code, 2) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
    EXPECT_EQ(SlurmLog(), "");
    EXPECT_FALSE(fs::exists(Path("out.farm")));
  }
  // A cluster that takes more than Slurm's default plans them all.
  const clitest::Result dry = Farm(with({"--dry-run"}, many), dir_, {"MAX_ARRAY=5000"});
  EXPECT_NE(dry.err.find("IN '"), std::string::npos) << Describe(dry);  // frame 4 is missing

  // `--` hands an IN named like an option to the render.
  fs::copy_file(Path("in.0001.png"), Path("-in.0001.png"));
  const clitest::Result r =
      Farm({"submit", "--frames", "1-1", "--dry-run", "--", "-in.####.png", "out.####.png"}, dir_);
  EXPECT_EQ(r.code, 0) << Describe(r);
  EXPECT_NE(r.out.find("'render' '" + Path("-in.####.png").string() + "'"), std::string::npos)
      << r.out;
}

// The disk fills up right after sbatch took the job: the job is cancelled (nothing runs that
// job.json does not know), or its id and scancel are named where cancelling fails; the message
// names the full disk.
TEST_F(FarmFake, AFullDiskAfterSubmittingLosesNoJob) {
  const fs::path disk = Path("disk");
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); the full-disk case needs root";
  struct Unmount {
    fs::path d;
    ~Unmount() { ::umount(d.c_str()); }
  } unmount{disk};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* says;
  } cases[] = {
      {"cancelled", {}, "so it was cancelled"},
      {"cancelling fails", {"SCANCEL_FAILS=1"}, "cancel it with `scancel 4242`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("FILL=" + (disk / "fill").string());
    const clitest::Result r = Farm({"submit", "in.####.png", (disk / "out.####.png").string(),
                                    "--frames", "1-3", "--tasks", "1"},
                                   dir_, env);
    EXPECT_EQ(r.code, 1) << Describe(r);
    EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find("Slurm took job 4242"), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
    EXPECT_EQ(r.err.find("unexpected failure"), std::string::npos) << Describe(r);
    EXPECT_NE(SlurmLog().find("scancel 4242"), std::string::npos) << SlurmLog();
    // The folder stays, and tells what it holds.
    fs::remove(disk / "fill");
    const clitest::Result s = Farm({"status", (disk / "out.farm").string()}, dir_);
    EXPECT_EQ(s.code, 0) << Describe(s);
    fs::remove_all(disk / "out.farm");
    fs::remove(Path("slurm.log"));
  }
}

// resume and join run job.json's command and options only as submit writes them: this ovalith
// command, and options the render's own parser reads back into the same words.
TEST_F(FarmFake, ResumeRunsOnlyWhatSubmitWrites) {
  const clitest::Result r = Farm(
      {"submit", "in.####.png", "out.####.png", "--frames", "1-3", "--set", "feather=20"}, dir_);
  ASSERT_EQ(r.code, 0) << Describe(r);
  const std::string file = Path("out.farm/job.json").string();
  const json good = json::parse(Slurp(file));
  const std::string preset = Path("out.farm/preset.json").string();
  ASSERT_EQ(good["options"], json({"--set", "feather=20", "--preset", preset}));
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* says;
  } cases[] = {
      {"another program", [](json& j) { j["command"] = "/bin/sh"; }, "not this ovalith command"},
      {"an option the render refuses",
       [](json& j) {
         j["options"] = {"--threads", "0", "--preset", j["options"][3]};
       },
       "--threads"},
      {"a word the render does not take",
       [](json& j) {
         j["options"] = {"--bogus", "--preset", j["options"][3]};
       },
       "'--bogus'"},
      {"another preset", [](json& j) { j["options"][3] = "/etc/passwd"; }, "not as `farm submit`"},
      {"options submit takes out", [](json& j) { j["options"].push_back("-y"); },
       "not as `farm submit`"},
      {"a file every task would write",
       [](json& j) {
         j["options"] = {"--save-cdl", "x.cdl", "--preset", j["options"][3]};
       },
       "--save-cdl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = good;
    c.edit(j);
    fs::remove(file);
    std::ofstream(file) << j.dump(2);
    const clitest::Result resumed = Farm({"resume", "out.farm"}, dir_);
    EXPECT_EQ(resumed.code, 2) << Describe(resumed);
    EXPECT_NE(resumed.err.find(c.says), std::string::npos) << Describe(resumed);
  }
  const std::string log = SlurmLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  fs::remove(file);
  std::ofstream(file) << good.dump(2);
  const clitest::Result resumed = Farm({"resume", "out.farm"}, dir_);
  EXPECT_EQ(resumed.code, 0) << Describe(resumed);
  EXPECT_NE(resumed.out.find("job 4242: 1 task, 3 frames"), std::string::npos) << resumed.out;
}
