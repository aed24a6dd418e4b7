// The farm's job folder without a cluster: how frames are split, that the task scripts hand
// every word to the render unchanged whatever it holds, and the command's refusals (each with
// nothing submitted and no job folder left).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Support.h"
#include "VideoSupport.h"
#include "cli/farm/Job.h"
#include "cli/files/Errors.h"

namespace {
namespace fs = std::filesystem;
using clitest::CliTest;
using clitest::Describe;
using clitest::VideoTest;
using ovalith::farm::Job;
using ovalith::farm::JobKind;
using ovalith::farm::Part;
using ovalith::farm::SplitFrames;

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
  // Returns a copy of the basic submit words with more added, so the cases do not affect each
  // other.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = submit;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // One of the three outputs already exists. Plain submit must stop at it; the other cases on this
  // sequence pass -y, so that they get as far as their own refusal.
  std::ofstream(Path("out.0002.png")) << "kept";
  const bool haveSbatch = std::system("command -v sbatch > /dev/null 2>&1") == 0;
  // Code 2 goes with wrong words or paths, and code 1 with a cluster that cannot be used. The env
  // entries are NAME=value words, and says is a piece of the text expected on stderr.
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
    // Without sbatch this case would end with the "not on PATH" refusal instead, so it alone is
    // passed over and the others still run.
    if (std::string(c.name) == "an unreachable controller" && !haveSbatch) {
      std::cout << "[ SKIPPED  ] " << c.name << ": sbatch is not installed\n";
      continue;
    }
    // Through env(1), which replaces a variable where the test's runner would add a second.
    std::vector<std::string> args = c.env;
    // The assignments must stand before the command, as env takes the first word without = as the
    // program. OVALITH_COMMAND has to be a path with a slash, because env would look up a bare
    // name in the new PATH, which one case sets to /nonexistent.
    args.push_back(OVALITH_COMMAND);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const clitest::Result r = clitest::RunProgram("/usr/bin/env", args, dir_);
    EXPECT_EQ(r.code, c.code) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
    EXPECT_FALSE(fs::exists(Path("out.farm")));
    EXPECT_FALSE(fs::exists(Path("one.farm")));
  }
  // Most cases gave -y, yet a refused submit must leave the existing output as it was.
  std::ifstream kept(Path("out.0002.png"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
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
