// `ovalith farm`: a sequence or a clip rendered in parts on a Slurm cluster. `submit` takes
// the render's own command line, checks it as `ovalith render` would, writes the job folder
// (cli/farm/Job.h) and submits an array job; `status` and `resume` read the folder; `join`
// (not listed) is the clip's last task.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands/Commands.h"
#include "cli/commands/Options.h"
#include "cli/farm/Folder.h"
#include "cli/farm/Job.h"
#include "cli/farm/Join.h"
#include "cli/farm/Slurm.h"
#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/files/Paths.h"
#include "cli/files/WritePlan.h"
#include "cli/image/Images.h"
#include "cli/module/Presets.h"
#include "cli/video/VideoFile.h"
#include "cli/video/VideoRender.h"

namespace ovalith {
namespace fs = std::filesystem;
using farm::Job;
using farm::JobKind;
using farm::Part;
using farm::Submission;

namespace {

// Turns one render command line into a Slurm array job, and later reports on that job, resumes it
// or joins its segments. On submit, the words are parsed by the render's own option definitions,
// the frame range and files are planned, the values are checked as a preset, and only then is the
// job folder written and handed to Slurm. The job folder is what the separate runs share: status,
// resume and join rebuild the Job from it. Resume and join also compare its command and options
// with what submit would have produced before they act. A dry run leaves before anything is
// created, submitted or cancelled.
struct SubmitOptions {
  // Zero means "not given" for both. The options accept nothing below 1, so a typed value cannot
  // be mistaken for it.
  long long chunk = 0, tasks = 0;
  std::string partition, time, jobDir;
  std::vector<std::string> sbatchArgs;
  bool dryRun = false;
  // Bound to a positional whose check refuses every word, so it stays empty.
  std::string unused;
};

// Thrown once the render's command line is parsed and checked, before anything runs.
struct Parsed {};

// The render options as the render command reads them, each given option once per value, in
// its long name: what the farm's tasks run.
struct RenderLine {
  // As typed on the command line; RunSubmit makes IN and OUT absolute when it copies them into the
  // Job, and keeps these for its messages.
  std::string in, out, frames, preset, module;
  std::vector<std::string> sets;
  bool force = false;
  // --set and --module stand here as well as in their own fields: the tasks need the words, while
  // PresetOfLine needs the values.
  std::vector<std::string> options;  // all but IN, OUT, --frames, --preset and --force
};

// Builds the real render command in a scratch app, so an option added to the render is known here
// without a second list. The parse is left by throwing Parsed, after which the filled options are
// read back and written out in one regular form. CheckRunnable relies on that form: feeding the
// resulting words through this function again has to give the same words.
RenderLine ParseRenderLine(const std::vector<std::string>& args) {
  CLI::App scratch{"", "ovalith"};
  AddRenderCommand(scratch);
  CLI::App* render = scratch.get_subcommand("render");
  // The render's own callback must not run: stop right after the checks of the parse.
  render->parse_complete_callback([] { throw Parsed{}; });
  // CLI11 takes a vector of arguments last word first, hence the reversed copy; "render" leads
  // argv so that the scratch app enters that subcommand.
  std::vector<std::string> argv{"render"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    scratch.parse(reversed);
    // Reached only if the parse ends without the render's completion callback throwing.
    throw UsageError("farm submit: give IN and OUT, then the render's options");
  } catch (const Parsed&) {
    // The checks stopped short of CLI11's own refusal of words nobody takes.
    std::vector<std::string> left = render->remaining();
    // The render keeps a `--` before its IN among the words it did not take.
    left.erase(std::remove(left.begin(), left.end(), "--"), left.end());
    // Example: with `a.mov b.mov -- --codec x` the words after `--` cannot be options any more, so
    // the message explains the position instead of calling the word unknown.
    if (!left.empty() && std::find(args.begin(), args.end(), "--") != args.end())
      throw UsageError("'" + left.front() +
                       "' follows `--`, after which every word is IN or OUT: give the options "
                       "before `--`");
    // The --sbatch-arg hint is added only if the first word left over starts with `--` and at
    // least one more word is left with it.
    if (!left.empty())
      throw UsageError("'" + left.front() +
                       "' is no option of `ovalith render` nor of `ovalith farm submit`" +
                       (left.front().rfind("--", 0) == 0 && left.size() > 1
                            ? " (give an --sbatch-arg as --sbatch-arg=" + left.front() + ")"
                            : ""));
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError in CLI11, so this handler has to stand before the
    // general one.
    throw UsageError("the render options are those of `ovalith render --help`");
  } catch (const CLI::ParseError& e) {
    throw UsageError(std::string(e.what()) + " (the render options are those of `ovalith render`)");
  }
  RenderLine line;
  // Options come in the order the render defines them, not the order typed. Two command lines that
  // differ only in the order of different options thus give the same words, while repeated values
  // of one option keep their own order.
  for (const CLI::Option* opt : render->get_options()) {
    if (opt->count() == 0) continue;
    const std::string name = opt->get_name();
    const std::vector<std::string>& values = opt->results();
    // The last value given wins; an option that was counted but holds no value gives an empty
    // string.
    const auto one = [&] { return values.empty() ? std::string() : values.back(); };
    if (name == "IN") {
      line.in = one();
    } else if (name == "OUT") {
      line.out = one();
    } else if (name == "--frames") {
      // Kept out of the options because the range belongs to the whole job; PlanFrames turns it
      // into first and last, which are then split into parts.
      line.frames = one();
    } else if (name == "--preset") {
      // Kept out of the options because the tasks read the job folder's preset.json instead of
      // this file; RunSubmit appends that path.
      line.preset = one();
    } else if (name == "--force") {
      // Travels as Job::force rather than as a word, which is why CheckRunnable refuses a job
      // whose options contain it.
      line.force = true;
    } else if (name == "--skip-existing") {
      // Every task skips what is done already.
    } else if (name == "--save-preset" || name == "--save-cdl") {
      throw UsageError(name +
                       " is not for a farm render (every task would write it): the job folder "
                       "keeps the preset as used, preset.json; render one frame locally with " +
                       name + " for the file");
    } else if (name == "--follow" || name == "--follow-method" || name == "--follow-box") {
      // Each task would track its own part from its own first frame.
      throw UsageError(
          name +
          " is not for a farm render (each task would track only its own frames): "
          "track once with 'ovalith track IN --at X,Y|face --save-preset follow.json', then "
          "submit with --preset follow.json");
    } else if (name == "--start" || name == "--duration") {
      throw UsageError(name + ": a farm render splits the clip by frames; give --frames A-B");
    } else if (opt->get_expected_min() == 0) {
      // A flag has no value to write, so its name is repeated once for each time it was given: two
      // uses give two words. The max keeps one word for a flag that is counted but stores no
      // result.
      for (size_t i = 0; i < std::max<size_t>(1, values.size()); ++i) line.options.push_back(name);
    } else {
      if (name == "--set") line.sets = values;
      if (name == "--module") line.module = one();
      // Each value gets its own option name, so `--set a=1 b=2` and `--set a=1 --set b=2` both
      // become `--set a=1 --set b=2`.
      for (const std::string& v : values) {
        line.options.push_back(name);
        line.options.push_back(v);
      }
    }
  }
  return line;
}

// Works on the text of the path, so the file need not exist and symlinks are not followed. From
// /work, `a/../graded.mov` becomes /work/graded.mov.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  return fs::absolute(path, ec).lexically_normal().string();
}

// "graded.####.exr" -> "graded.farm", beside OUT.
std::string DefaultJobDir(const std::string& out) {
  // stem() drops the last extension, leaving "graded.####". The loop drops each #, and keeps a dot
  // only after a character that is not a dot, giving "graded."; the trailing dot is then cut. A
  // name with nothing to keep, such as "####.exr", falls back to "ovalith.farm".
  const fs::path p(out);
  std::string stem = p.stem().string(), name;
  for (char c : stem)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
      name += c;
    else if (c == '.' && !name.empty() && name.back() != '.')
      name += c;
  while (!name.empty() && name.back() == '.') name.pop_back();
  return (p.parent_path() / ((name.empty() ? "ovalith" : name) + ".farm")).string();
}

// What `farm resume` and `farm join` run is what `farm submit` could have written: this ovalith
// command, and render options that the render's own parser reads back into the same words.
void CheckRunnable(const Job& job) {
  const std::string where = Quoted(job.Path("job.json"));
  std::error_code ec;
  // The running command is found through Linux's /proc. equivalent() compares the files and not
  // their spelling, so another path to the same binary passes; a recorded command that no longer
  // exists compares as different.
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (self.empty() || !fs::equivalent(job.command, self, ec))
    throw UsageError(where + " runs " + Quoted(job.command) +
                     ", which is not this ovalith command (" + Quoted(self) +
                     "): go on with the job using the command that submitted it");
  // The same layout as a submitted line: IN, OUT, then the options. A refusal by the parser is
  // reworded below to name job.json, since the user did not type these words.
  std::vector<std::string> args{job.in, job.out};
  args.insert(args.end(), job.options.begin(), job.options.end());
  RenderLine line;
  try {
    line = ParseRenderLine(args);
  } catch (const UsageError& e) {
    throw UsageError(where +
                     ": its render options are not as `farm submit` writes them: " + e.what());
  }
  // ParseRenderLine moves --preset out of the options, so the two words RunSubmit appended are put
  // back before comparing. The whole list has to match, order included, and the preset has to be
  // this job folder's own.
  std::vector<std::string> want = line.options;
  want.push_back("--preset");
  want.push_back(job.Path("preset.json"));
  // --frames and --force have no place in the stored options: the parts carry the frames and the
  // job carries the force. Comparing IN and OUT catches a stored path that the parser would read
  // as something else.
  if (want != job.options || !line.frames.empty() || line.force || line.in != job.in ||
      line.out != job.out)
    throw UsageError(where + ": its render options are not as `farm submit` writes them");
}

// The number of tasks FRAMES make in parts of CHUNK frames or in TASKS parts, refused beyond
// what the cluster takes in one array. Up to Slurm's default the cluster is not asked
// beforehand: where it takes fewer, sbatch refuses and the message names its limit.
void CheckTaskCount(long long frames, long long chunk, long long tasks, const std::string& what,
                    const std::string& advice = "") {
  // With --tasks there are never more tasks than frames: 240 frames in 300 tasks make 240. With a
  // chunk the division rounds up: 240 frames by 10 give (240 + 9) / 10 = 24, and 241 give 25.
  const long long n = tasks > 0 ? std::min(tasks, frames) : (frames + chunk - 1) / chunk;
  if (n <= farm::kDefaultMaxArrayTasks) return;
  // Lets the message say whether the limit is the cluster's own answer or Slurm's general setting.
  bool asked = false;
  const long long max = farm::MaxArrayTasks(&asked);
  if (n <= max) return;
  // A task renders at most kMaxFrameCount frames.
  const long long least = (frames + max - 1) / max;
  // The caller's advice comes first. Otherwise `least` is the smallest chunk that fits: 100000
  // frames with a limit of 1000 need (100000 + 999) / 1000 = 100 frames a task. If that is more
  // than a task may render, no split helps, and only a shorter range is suggested.
  throw UsageError(what + " make " + std::to_string(n) + " tasks, more than " +
                   (asked ? "the cluster takes in one array (its MaxArraySize is "
                          : "an array takes (Slurm's MaxArraySize, ") +
                   std::to_string(max) + ")" +
                   (!advice.empty() ? advice
                    : least > kMaxFrameCount
                        ? ": submit a part of the frames at a time (--frames A-B)"
                    : tasks > 0 ? ": give fewer --tasks"
                                : ": give --chunk " + std::to_string(least) + " or more"));
}

// Looks only at whether the program could be started, not at its exit code. Submit and resume call
// it after their dry-run exit, so a dry run works on a machine without Slurm, and before they
// write or cancel anything.
void RequireSbatch() {
  const farm::ProcessResult r = farm::RunProcess({"sbatch", "--version"});
  if (!r.started)
    throw RunError(
        "sbatch is not on PATH: run this on a machine that submits to the Slurm cluster "
        "(Debian: slurm-client), or use --dry-run to see the script; nothing was submitted");
}

std::string Range(long long a, long long b) { return std::to_string(a) + "-" + std::to_string(b); }

// Expects a recorded submission with its job ids: callers pass job.submissions.back() after
// SubmitParts, not their local copy.
void PrintSubmitted(const Job& job, const Submission& s) {
  std::cout << "job " << s.job << ": " << s.parts.size()
            << (s.parts.size() == 1 ? " task" : " tasks");
  long long frames = 0;
  // Both ends of a part count, so frames 1-10 are 10 - 1 + 1 = 10.
  for (const Part& p : s.parts) frames += p.last - p.first + 1;
  std::cout << ", " << frames << (frames == 1 ? " frame" : " frames");
  if (!s.join.empty()) std::cout << "; join: job " << s.join;
  std::cout << "\njob folder: " << job.dir << "\n"
            << "watch it with: ovalith farm status " << farm::ShellQuote(job.dir) << "\n";
}

// Frames a task renders: --chunk, or 500 of a clip and 10 of a sequence.
long long ChunkOf(const Job& job, const SubmitOptions& o) {
  // The default depends on job.kind, so the kind has to be settled before this is called.
  return o.chunk > 0 ? o.chunk : job.kind == JobKind::Clip ? 500 : 10;
}

// The job's kind and frames from the render's command line, and every file its tasks write in
// WRITES, checked against every file they read and against one another.
void PlanFrames(Job& job, const RenderLine& line, const SubmitOptions& o, WritePlan& writes) {
  std::error_code ec;
  const FramePattern inPattern(job.in), outPattern(job.out);
  // Before the frames are planned, or their files looked at.
  const auto checkTasks = [&] {
    // Runs inside each branch, once the kind and the first and last frame are set, because the
    // chunk and the count are both taken from the job.
    const long long chunk = ChunkOf(job, o);
    CheckTaskCount(job.Frames(), chunk, o.tasks,
                   "the " + std::to_string(job.Frames()) + " frames " + Range(job.first, job.last) +
                       (o.tasks > 0 ? " in --tasks " + std::to_string(o.tasks)
                                    : " in parts of " + std::to_string(chunk)));
  };
  const InputKind kind = KindOfInput(job.in);
  // A clip with a numbered OUT fails this test and the next one, and so ends in the refusal at the
  // bottom.
  if (kind == InputKind::Clip && !outPattern.IsSequence()) {
    job.kind = JobKind::Clip;
    const video::Reader reader(job.in, 1);
    const video::ClipInfo& clip = reader.info();
    // Records that the range was asked for, even if it happens to cover the whole clip.
    job.trimmed = !line.frames.empty();
    if (job.trimmed) {
      const FrameRange r = ParseFrameRange(line.frames);
      job.first = r.first;
      job.last = r.last;
      // Clip frames count from 0, so a clip of 100 frames ends at 99 and `--frames 50-100` is
      // refused. If the clip does not state its length, the typed range is accepted without this
      // test.
      if (clip.frames > 0 && job.last >= clip.frames)
        throw UsageError("--frames " + line.frames + ": " + Quoted(line.in) + " holds frames 0-" +
                         std::to_string(clip.frames - 1));
    } else {
      if (clip.frames <= 0)
        throw RunError(Quoted(line.in) +
                       " does not say how many frames it holds: give --frames A-B");
      job.first = 0;
      job.last = clip.frames - 1;
    }
    checkTasks();
    // Only the final OUT is planned here; the segments lie in the job folder, which RunSubmit adds
    // to the plan as a whole.
    writes.Input(job.in);
    writes.File(job.out, "OUT", job.force);
  } else if (kind == InputKind::Images && inPattern.IsSequence() && outPattern.IsSequence()) {
    if (line.frames.empty())
      throw UsageError(Quoted(line.in) + " holds a frame-number pattern: add --frames FIRST-LAST");
    // This branch does not assign job.kind: a sequence keeps the value that Job starts with.
    const FrameRange r = ParseFrameRange(line.frames);
    job.first = r.first;
    job.last = r.last;
    // Comes before the loop so that a range making too many tasks is refused without looking up a
    // file for every frame.
    checkTasks();
    // Each frame is entered in the plan as its own input and output, both ends included. The first
    // missing input stops the submission, so a gap shows now and not in a task on the cluster.
    for (long long f = job.first; f <= job.last; ++f) {
      if (!fs::exists(inPattern.Path(f), ec))
        throw RunError("IN " + Quoted(inPattern.Path(f)) + " does not exist (frame " +
                       std::to_string(f) + "): check the path and --frames");
      writes.Input(inPattern.Path(f));
      writes.File(outPattern.Path(f), "OUT", job.force);
    }
  } else {
    throw UsageError(
        "farm submit renders an image sequence into a sequence (shot.####.exr graded.####.exr "
        "--frames 1-240) or a clip into a clip; render a single image with `ovalith render`");
  }
}

// The values of the render's command line as the preset every task reads: the --preset file
// as it is, or the defaults; the values are checked here, once, rather than by every task.
std::string PresetOfLine(const RenderLine& line) {
  // Holds the values as a task will see them, preset and --set together, purely to have them
  // checked.
  ValueOptions values;
  values.module = line.module;
  values.sets = line.sets;
  const LoadedModule module = LoadModule(ModulePath(line.module));
  std::string presetText;
  if (!line.preset.empty()) {
    std::string file;
    // Fills `file` as well as returning the text, so it has to run before values.preset is set
    // from it.
    presetText = ReadPresetFile(line.preset, file);
    values.preset = file;
    // The result is dropped: the call is made for its errors. The text returned is the file's own,
    // without the --set values, because those stay in the job's options and reach each task from
    // there.
    BuildAnimation(module.keys, values);
  } else {
    BuildAnimation(module.keys, values);
    // A second set of options without the --set values, for the same reason: the preset holds
    // plain defaults and the tasks apply --set on top.
    ValueOptions defaults;
    defaults.module = line.module;
    presetText = PresetText(BuildAnimation(module.keys, defaults));
  }
  return presetText;
}

// Everything that can be refused is refused before the first write: words, paths, frames, values,
// job folder, then the presence of sbatch. New checks belong above Folder::Create, where a failure
// leaves nothing behind.
void RunSubmit(const SubmitOptions& o, const std::vector<std::string>& args) {
  for (const std::string& a : args) farm::CheckScriptValue("the argument", a);
  farm::CheckScriptValue("--partition", o.partition);
  farm::CheckScriptValue("--time", o.time);
  for (const std::string& a : o.sbatchArgs) farm::CheckSbatchWord(a);
  RenderLine line = ParseRenderLine(args);
  if (o.chunk > 0 && o.tasks > 0)
    throw UsageError("--chunk and --tasks both split the frames: give one");

  Job job;
  // Absolute, because a task on another machine has to find the same files whatever folder it
  // starts in.
  job.in = Absolute(line.in);
  job.out = Absolute(line.out);
  job.force = line.force;
  job.workdir = fs::current_path().string();
  farm::CheckScriptValue("the working directory (the current folder)", job.workdir);
  std::error_code ec;
  // The resolved path of this binary is stored; CheckRunnable later holds the resuming or joining
  // command against it.
  job.command = fs::read_symlink("/proc/self/exe", ec).string();
  if (job.command.empty()) throw RunError("cannot tell where this ovalith command lives");
  farm::CheckScriptValue("this ovalith command's path", job.command);
  RefuseInputAsOutput(line.in, line.out, "OUT");

  WritePlan writes;
  PlanFrames(job, line, o, writes);
  const std::string presetText = PresetOfLine(line);

  // Has to be set before the first use of job.Path below, which builds on it.
  job.dir = Absolute(o.jobDir.empty() ? DefaultJobDir(job.out) : o.jobDir);
  farm::CheckScriptValue("the job folder", job.dir);
  // symlink_status does not follow links, so a dangling symlink with this name also counts as
  // existing.
  if (fs::exists(fs::symlink_status(job.dir, ec)))
    throw UsageError("job folder " + Quoted(job.dir) + " exists: `ovalith farm resume " +
                     farm::ShellQuote(job.dir) + "` goes on with it, or give --job-dir");
  // Made at once below (farm::Folder), so that no other run can have made it meanwhile.
  writes.Folder(job.dir, "job folder");
  job.options = line.options;
  // These two words have to stay last and in this order, as CheckRunnable rebuilds the list
  // exactly so.
  job.options.push_back("--preset");
  job.options.push_back(job.Path("preset.json"));
  if (!o.partition.empty()) job.sbatch.push_back("--partition=" + o.partition);
  if (!o.time.empty()) job.sbatch.push_back("--time=" + o.time);
  job.sbatch.insert(job.sbatch.end(), o.sbatchArgs.begin(), o.sbatchArgs.end());

  // A clip rendered whole takes its last frame from its own length and not from a typed range, so
  // the limit has to be tested here too.
  if (job.last > kMaxFrameNumber)
    throw UsageError(Quoted(line.in) + " holds frames 0-" + std::to_string(job.last) +
                     ", beyond the render's last frame number (" + std::to_string(kMaxFrameNumber) +
                     "): give --frames A-B");
  // Exactly one of the two counts is passed as nonzero. Frames 1-240 of a sequence give (10, 0) by
  // default and so 24 parts, while --tasks 8 gives (0, 8) and parts of 30 frames.
  job.parts = farm::SplitFrames(job.first, job.last, o.tasks > 0 ? 0 : ChunkOf(job, o), o.tasks);
  // Done before the parts are copied into the submission, so that both lists carry the segment
  // names.
  for (Part& p : job.parts)
    if (job.kind == JobKind::Clip) p.segment = farm::SegmentName(job, p);
  farm::CheckJob(job);
  Submission sub;
  sub.parts = job.parts;

  // The scripts go to stdout and the note to stderr, so the output can be redirected into a file.
  // No array id exists yet, so the join script shows a placeholder word for it.
  if (o.dryRun) {
    std::cout << farm::ArrayScript(job, sub, 1);
    if (job.kind == JobKind::Clip)
      std::cout << "\n# then, once every task has succeeded:\n"
                << farm::JoinScript(job, 1, "ARRAY_JOB_ID");
    std::cerr << "ovalith: dry run: nothing written, nothing submitted (" << job.parts.size()
              << (job.parts.size() == 1 ? " task" : " tasks") << " over frames "
              << Range(job.first, job.last) << ")\n";
    return;
  }
  RequireSbatch();

  farm::Folder folder = farm::Folder::Create(job.dir);
  // Set through the pointer given to SubmitParts. Once Slurm has accepted something, a later error
  // must not delete the folder that the accepted tasks work from.
  bool accepted = false;
  try {
    // Folders and files come before SubmitParts because a task may start the moment Slurm accepts
    // the array.
    folder.MakeFolder("logs");
    if (job.kind == JobKind::Clip) folder.MakeFolder("segments");
    folder.Write("preset.json", presetText, false, false);
    folder.Write("command.txt", farm::CommandText(job), false, false);
    folder.Write("job.json", farm::JobText(job), false, false);
    farm::SubmitParts(job, sub, 1, &accepted);
  } catch (...) {
    // Where Slurm took nothing, no folder is left; else it keeps what was recorded.
    if (!accepted) fs::remove_all(job.dir, ec);
    throw;
  }
  PrintSubmitted(job, job.submissions.back());
}

// Only reports: it neither changes the job nor runs CheckRunnable, so another ovalith binary can
// show the status too.
void RunStatus(const std::string& dir, bool json) {
  const Job job = farm::ReadJob(dir, false);
  const farm::Progress p = farm::Inspect(job);
  const long long total = job.Frames();
  if (json) {
    nlohmann::json j{
        {"job_folder", job.dir},     {"kind", job.kind == JobKind::Clip ? "clip" : "sequence"},
        {"frames", total},           {"done", p.done},
        {"running", p.running},      {"queued", p.queued},
        {"failed", p.failed},        {"missing", p.missing},
        {"accounting", p.accounting}};
    if (job.kind == JobKind::Clip) {
      j["joined"] = p.joined;
      j["join_state"] = p.joinState;
    }
    // In order of submission, so the last id is the latest array or join.
    nlohmann::json jobs = nlohmann::json::array();
    for (const Submission& s : job.submissions) jobs.push_back(s.job);
    j["jobs"] = jobs;
    std::cout << j.dump(2) << "\n";
    return;
  }
  std::cout << "job folder: " << job.dir << "\n"
            << (job.kind == JobKind::Clip ? "clip " : "sequence ") << "'" << job.in << "' -> '"
            << job.out << "', frames " << Range(job.first, job.last) << " in " << job.parts.size()
            << (job.kind == JobKind::Clip ? " segments" : " tasks") << "\n";
  std::cout << "frames: " << p.done << " done, " << p.running << " running, " << p.queued
            << " queued, " << p.failed << " failed, " << p.missing << " missing (of " << total
            << ")\n";
  if (job.kind == JobKind::Clip) {
    if (p.joined)
      std::cout << "joined: '" << job.out << "' is complete\n";
    else
      std::cout << "join: " << (p.joinState.empty() ? "not known to Slurm" : p.joinState)
                << (job.submissions.empty() ? "" : " (job " + job.submissions.back().join + ")")
                << "\n";
  }
  std::cout << "states from: "
            << (p.accounting ? "Slurm's accounting and the files"
                             : "the controller's queue and the files (no accounting)")
            << "\n";
  // Suggested only when nothing is running or queued: with 5 frames failed and 3 running, the hint
  // waits.
  if (p.failed + p.missing > 0 && p.running + p.queued == 0)
    std::cout << "resume with: ovalith farm resume " << farm::ShellQuote(job.dir) << "\n";
}

// Submits only the parts that Inspect reports as still to render, or just the join if a clip has
// no such part left.
void RunResume(const std::string& dir, bool dryRun) {
  Job job = farm::ReadJob(dir, true);
  CheckRunnable(job);
  const farm::Progress p = farm::Inspect(job);
  Submission sub;
  sub.parts = p.toRender;
  // Each part becomes one task, so the count is passed with a chunk of 1: 3 parts give (3 + 0) / 1
  // = 3. A larger --chunk cannot merge these parts, hence the separate advice.
  if (!sub.parts.empty())
    CheckTaskCount(static_cast<long long>(sub.parts.size()), 1, 0,
                   "the frames left to render, in runs between the frames done,",
                   ": render some of them with `ovalith render ... --frames A-B --skip-existing`, "
                   "then resume");
  // True when a clip's frames are all dealt with but OUT is not joined and no join is on its way.
  // A failed join, or one Slurm no longer knows, is submitted again; a pending or running one is
  // left to finish.
  const bool joinOnly = sub.parts.empty() && job.kind == JobKind::Clip && !p.joined &&
                        p.running + p.queued == 0 && p.joinState != "RUNNING" &&
                        p.joinState != "PENDING";
  if (sub.parts.empty() && !joinOnly) {
    std::cout << "nothing to resume: " << p.done << " frames done, " << p.running + p.queued
              << " running or queued"
              << (job.kind == JobKind::Clip && !p.joined && p.joinState.size()
                      ? ", join " + p.joinState
                      : "")
              << "\n";
    return;
  }
  // Submissions count from 1, so the first resume is number 2 and a join-only resume then writes
  // join-2.sh.
  const int number = static_cast<int>(job.submissions.size()) + 1;
  if (dryRun) {
    // With no parts there is no array to wait for, so only the join script is printed, with no
    // array id.
    if (!sub.parts.empty()) std::cout << farm::ArrayScript(job, sub, number);
    if (job.kind == JobKind::Clip)
      std::cout << farm::JoinScript(job, number, sub.parts.empty() ? "" : "ARRAY_JOB_ID");
    std::cerr << "ovalith: dry run: nothing submitted\n";
    return;
  }
  RequireSbatch();
  // A join still waiting on an array that failed would never run; the new one replaces it.
  const farm::TaskStates states = [&] {
    // Collects the joins of every earlier submission, not just the last, since several resumes may
    // each have left one waiting.
    std::vector<std::string> joins;
    for (const Submission& s : job.submissions)
      if (!s.join.empty()) joins.push_back(s.join);
    return farm::QueryStates(joins);
  }();
  // Only a PENDING join is cancelled. One that is running or finished, or that Slurm reports
  // nothing about, is passed over.
  for (const auto& [id, tasks] : states)
    if (const auto t = tasks.find(""); t != tasks.end() && t->second == "PENDING") farm::Cancel(id);

  if (joinOnly) {
    // The script has to be in the folder before Submit is given its path, and the submission has
    // to be in job.submissions before RecordSubmitted is given the job.
    sub.joinScript = "join-" + std::to_string(number) + ".sh";
    farm::Folder folder = farm::Folder::Open(job.dir, job.dir, true);
    folder.Write(sub.joinScript, farm::JoinScript(job, number, ""), true, true);
    sub.join = farm::Submit(farm::JoinOptions(job, ""), job.Path(sub.joinScript));
    job.submissions.push_back(sub);
    farm::RecordSubmitted(job, {sub.join});
    std::cout << "every segment is rendered; join: job " << sub.join << "\n";
    return;
  }
  // No accepted flag is passed: this folder holds earlier work and is kept even if the submission
  // fails.
  farm::SubmitParts(job, sub, number);
  PrintSubmitted(job, job.submissions.back());
}

// The word-keeping positional above has no name to show in the usage line.
class SubmitFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    // Removes the first " []", three characters; a usage line without it is returned unchanged.
    if (const size_t at = usage.find(" []"); at != std::string::npos) usage.erase(at, 3);
    return usage;
  }
};

}  // namespace

// Registers the subcommands; their work runs later, from the callbacks, once CLI11 has parsed the
// line.
void AddFarmCommand(CLI::App& app) {
  auto* farmCmd = app.add_subcommand(
      "farm", "Render a sequence or a clip in parts on a Slurm cluster: submit, status, resume");
  // Exactly one subcommand is required, so a bare `ovalith farm` is an error.
  farmCmd->require_subcommand(1);
  farmCmd->footer(
      "The farm's nodes must see the input, the output's folder, the job folder and this "
      "command at the same paths as the machine that submits.");

  // CLI11 writes into these fields during the parse, after this function has returned. The
  // callback's copy of the shared pointer keeps them alive until then; the other subcommands do
  // the same.
  auto so = std::make_shared<SubmitOptions>();
  auto* submit = farmCmd->add_subcommand(
      "submit",
      "Write a job folder beside OUT and submit it as a Slurm array job; prints the job id");
  // Words unknown here are collected instead of refused. `a.mov b.mov --preset look.json --tasks
  // 8` sets tasks to 8 and leaves the first four words for ParseRenderLine, which refuses what the
  // render does not know either.
  submit->allow_extras();
  // A positional that takes no word keeps `--` among the words handed on to the render (which
  // then reads IN or OUT starting with '-' as a name) instead of passing it up to `farm`.
  submit->validate_positionals();
  submit->formatter(std::make_shared<SubmitFormatter>());
  // The check returns a message for whatever it is given, which CLI11 takes as a refusal, so the
  // word moves on to the extras. The empty group hides the positional from the help.
  submit->add_option("RENDER", so->unused)
      ->check([](const std::string&) { return std::string("taken by the render"); })
      ->group("");
  submit
      ->add_option("--chunk", so->chunk,
                   "Frames per task (default: 10 for a sequence, 500 for a clip)")
      ->check(CLI::Range(1LL, 1LL << 40))
      ->type_name("N");
  submit->add_option("--tasks", so->tasks, "Split the frames into N tasks of equal length instead")
      ->check(CLI::Range(1LL, 1LL << 20))
      ->type_name("N");
  submit->add_option("--partition", so->partition, "Slurm partition")->type_name("P");
  submit->add_option("--time", so->time, "Time limit of each task, as sbatch --time takes it")
      ->type_name("T");
  // A vector option would otherwise go on taking the words after it; with one value per use, an IN
  // or OUT that follows stays free for the render.
  submit
      ->add_option("--sbatch-arg", so->sbatchArgs,
                   "Another option for sbatch, e.g. --sbatch-arg=--mem=8G (repeatable)")
      ->type_name("ARG")
      ->allow_extra_args(false);
  submit
      ->add_option("--job-dir", so->jobDir,
                   "The job folder (default: OUT's name + .farm, beside OUT)")
      ->type_name("DIR");
  submit->add_flag("--dry-run", so->dryRun, "Print the task script; write and submit nothing");
  submit->footer(
      "Usage: ovalith farm submit IN OUT [render options] [--frames A-B] [farm options]\n"
      "IN and OUT and the render options are those of `ovalith render` (--frames, --preset, "
      "--set, --codec, -y, ...). Each task renders its frames with --skip-existing; a clip is "
      "rendered in segments that a last task joins by stream copy, with the input's audio, "
      "subtitles, timing and tags.\n"
      "Examples:\n"
      "  ovalith farm submit shot.####.exr graded.####.exr --frames 1-240 --preset look.json "
      "--chunk 20\n"
      "  ovalith farm submit plate.mov graded.mov --preset look.json --tasks 8 --partition gpu\n"
      "Exit codes: 0 submitted, 1 Slurm refused it or a file failed, 2 the command line is wrong.");
  // remaining() is read when the callback runs, after the parse has filled it; called earlier it
  // would be empty.
  submit->callback([so, submit] { RunSubmit(*so, submit->remaining()); });

  auto statusDir = std::make_shared<std::string>();
  auto statusJson = std::make_shared<bool>(false);
  auto* status = farmCmd->add_subcommand(
      "status", "Frames done, running, queued, failed and missing of a job folder");
  status->add_option("JOB", *statusDir, "The job folder")->required();
  status->add_flag("--json", *statusJson, "Print JSON");
  status->callback([statusDir, statusJson] { RunStatus(*statusDir, *statusJson); });

  auto resumeDir = std::make_shared<std::string>();
  auto resumeDry = std::make_shared<bool>(false);
  auto* resume = farmCmd->add_subcommand(
      "resume", "Submit what is failed or missing of a job folder as a new array job");
  resume->add_option("JOB", *resumeDir, "The job folder")->required();
  resume->add_flag("--dry-run", *resumeDry, "Print the task script; submit nothing");
  resume->callback([resumeDir, resumeDry] { RunResume(*resumeDir, *resumeDry); });

  // The empty group keeps this out of the help, as it is meant to be run by the job's last task
  // and not typed.
  auto joinDir = std::make_shared<std::string>();
  auto* join = farmCmd->add_subcommand("join", "The last task of a clip: join its segments");
  join->group("");
  join->add_option("JOB", *joinDir, "The job folder")->required();
  // Checks the job as resume does before acting on it. The kind is tested before JoinSegments
  // because only a clip's parts are given segment names.
  join->callback([joinDir] {
    const Job job = farm::ReadJob(*joinDir, true);
    CheckRunnable(job);
    if (job.kind != JobKind::Clip)
      throw UsageError(Quoted(job.dir) + " is a sequence: nothing to join");
    farm::JoinSegments(job);
    std::cout << "joined " << job.parts.size() << " segments into '" << job.out << "'\n";
  });
}

}  // namespace ovalith
