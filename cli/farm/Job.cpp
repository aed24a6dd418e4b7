/*
 * Splits a frame range into parts, has Slurm render them as array jobs and works out later what is
 * still left to do. SubmitParts writes the scripts into the job folder, submits them and stores
 * the job ids in the Submission; a clip gets a second job that joins its segments. JobText and
 * ReadJob carry the record to job.json and back. Inspect trusts the files first and uses Slurm's
 * states only for frames the files do not show as done. A part's index is its array task number,
 * so a submission's parts must keep their order once submitted.
 */
#include "cli/farm/Job.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/farm/Slurm.h"
#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/render/Sequence.h"

namespace ovalith::farm {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// ReadJob compares this text exactly, so changing it makes existing job folders unreadable.
constexpr const char* kFormat = "ovalith farm job 1";
}

// A positive task count wins over the chunk length; otherwise chunk must be positive or the loop
// would not advance. Frames 1-10 in 4 tasks give 1-3, 4-6, 7-8 and 9-10; in chunks of 4 they give
// 1-4, 5-8 and a shorter 9-10. An empty range gives no parts.
std::vector<Part> SplitFrames(long long first, long long last, long long chunk, long long tasks) {
  std::vector<Part> parts;
  const long long n = last - first + 1;
  if (n <= 0) return parts;
  if (tasks > 0) {
    // Capped so that no part is empty: 3 frames over 8 tasks make 3 parts.
    tasks = std::min(tasks, n);
    // The first N % TASKS parts take one frame more, so lengths differ by at most one.
    long long at = first;
    for (long long t = 0; t < tasks; ++t) {
      const long long len = n / tasks + (t < n % tasks ? 1 : 0);
      parts.push_back({at, at + len - 1, ""});
      at += len;
    }
    return parts;
  }
  for (long long at = first; at <= last; at += chunk)
    parts.push_back({at, std::min(last, at + chunk - 1), ""});
  return parts;
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again, turning it's into 'it'\''s'. An empty word
// becomes '' and still counts as an argument.
std::string ShellQuote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace {

std::string Words(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + ShellQuote(w);
  return s;
}

// Leaves out --frames, which the callers append because it differs from task to task.
std::vector<std::string> RenderWords(const Job& job, const std::string& out) {
  std::vector<std::string> w{job.command, "render", job.in, out};
  w.insert(w.end(), job.options.begin(), job.options.end());
  return w;
}

// set -eu ends the script on a failed command, a failed cd included, and on an unset variable. The
// cd comes before the render so that relative paths in the job resolve against workdir.
std::string Header(const Job& job, const std::string& what,
                   const std::vector<std::string>& sbatch) {
  return "#!/bin/sh\n"
         "# ovalith farm: " +
         what +
         ", written by `ovalith farm submit`; `ovalith farm status`\n"
         "# and `ovalith farm resume` take the job folder. Every word from the command line is\n"
         "# quoted.\n"
         "#   job folder: " +
         ShellQuote(job.dir) + "\n#   submitted as: sbatch " + Words(sbatch) +
         " <this script>\n"
         "set -eu\n"
         "cd " +
         ShellQuote(job.workdir) + "\n";
}

std::string Name(const Job& job) { return "ovalith-" + fs::path(job.dir).filename().string(); }

}  // namespace

// Needs at least one part: three give --array=0-2, while none would wrap the unsigned size. Slurm
// replaces %A with the array's job id and %a with the task number, so each task has its own log.
std::vector<std::string> ArrayOptions(const Job& job, const Submission& sub) {
  std::vector<std::string> options{
      "--job-name=" + Name(job), "--array=0-" + std::to_string(sub.parts.size() - 1),
      "--output=" + job.Path("logs/task-%A_%a.log"), "--chdir=" + job.workdir};
  options.insert(options.end(), job.sbatch.begin(), job.sbatch.end());
  return options;
}

// afterok starts the join only when the whole array has succeeded. If that can no longer happen,
// kill-on-invalid-dep makes Slurm remove the join instead of leaving it pending. With an empty id
// the join waits for nothing.
std::vector<std::string> JoinOptions(const Job& job, const std::string& after) {
  std::vector<std::string> options{"--job-name=" + Name(job) + "-join"};
  if (!after.empty()) {
    options.push_back("--dependency=afterok:" + after);
    options.push_back("--kill-on-invalid-dep=yes");
  }
  options.push_back("--output=" + job.Path("logs/join-%j.log"));
  options.push_back("--chdir=" + job.workdir);
  options.insert(options.end(), job.sbatch.begin(), job.sbatch.end());
  return options;
}

// SEGMENT and FIRST-LAST are placeholders; ArrayScript builds the command with the real values.
std::string CommandText(const Job& job) {
  if (job.kind == JobKind::Clip)
    return Words(RenderWords(job, "SEGMENT")) + " --frames FIRST-LAST\n";
  return Words(RenderWords(job, job.out)) + " --frames FIRST-LAST --skip-existing\n";
}

// All tasks run this one script and differ only in their number, which the case turns into frames.
// A first part of 1-3 becomes the arm 0) frames='1-3', and for a clip the arm also sets the
// segment's path.
std::string ArrayScript(const Job& job, const Submission& sub, int number) {
  std::ostringstream s;
  s << Header(job, "array job " + std::to_string(number), ArrayOptions(job, sub));
  // The ':-' yields an empty text when the variable is unset, where set -u would stop the script.
  // Run outside an array, it then reaches the last arm and exits with 2.
  s << "case \"${SLURM_ARRAY_TASK_ID:-}\" in\n";
  for (size_t i = 0; i < sub.parts.size(); ++i) {
    const Part& p = sub.parts[i];
    s << "  " << i
      << ") frames=" << ShellQuote(std::to_string(p.first) + "-" + std::to_string(p.last));
    if (job.kind == JobKind::Clip) s << " segment=" << ShellQuote(job.Path(p.segment));
    s << " ;;\n";
  }
  s << "  *) echo \"ovalith farm: no task '${SLURM_ARRAY_TASK_ID:-}' in this array\" >&2; exit 2 "
       ";;\n"
       "esac\n";
  if (job.kind == JobKind::Clip) {
    // A segment appears only once complete, so one that exists was rendered by an earlier run.
    s << "if [ -e \"$segment\" ]; then\n"
         "  echo \"ovalith farm: $segment is already rendered\"\n"
         "  exit 0\n"
         "fi\n";
    // "$segment" stays outside Words, because ShellQuote's single quotes would keep the shell from
    // expanding it. exec replaces the shell, so the render's exit status becomes the task's, and
    // the join's afterok depends on that.
    s << "exec " << Words({job.command, "render", job.in}) << " \"$segment\"";
    if (!job.options.empty()) s << " " << Words(job.options);
    s << " --frames \"$frames\"\n";
  } else {
    s << "exec " << Words(RenderWords(job, job.out)) << " --frames \"$frames\" --skip-existing\n";
  }
  return s.str();
}

// The id of the array only appears in the header's record of the sbatch options. The dependency
// itself takes effect through the options SubmitParts passes to Submit.
std::string JoinScript(const Job& job, int number, const std::string& after) {
  return Header(job, "join task " + std::to_string(number), JoinOptions(job, after)) + "exec " +
         Words({job.command, "farm", "join", job.dir}) + "\n";
}

// ---- job.json ---------------------------------------------------------------------------

namespace {

// segment is left out when empty, as PartsOf reads a missing one back as empty.
json PartsJson(const std::vector<Part>& parts) {
  json a = json::array();
  for (const Part& p : parts) {
    json j{{"first", p.first}, {"last", p.last}};
    if (!p.segment.empty()) j["segment"] = p.segment;
    a.push_back(j);
  }
  return a;
}

std::vector<Part> PartsOf(const json& a) {
  std::vector<Part> parts;
  for (const json& j : a)
    parts.push_back({j.at("first").get<long long>(), j.at("last").get<long long>(),
                     j.value("segment", std::string())});
  return parts;
}

}  // namespace

// Every key here is read by ReadJob with at(), apart from format and segment, so a key renamed or
// dropped on one side makes the file unreadable. The job folder is not stored; ReadJob takes it
// from the path it is given.
std::string JobText(const Job& job) {
  json j;
  j["format"] = kFormat;
  j["kind"] = job.kind == JobKind::Clip ? "clip" : "sequence";
  j["command"] = job.command;
  j["workdir"] = job.workdir;
  j["in"] = job.in;
  j["out"] = job.out;
  j["options"] = job.options;
  j["first"] = job.first;
  j["last"] = job.last;
  j["trimmed"] = job.trimmed;
  j["force"] = job.force;
  j["sbatch"] = job.sbatch;
  j["parts"] = PartsJson(job.parts);
  json subs = json::array();
  for (const Submission& s : job.submissions)
    subs.push_back({{"job", s.job},
                    {"join", s.join},
                    {"script", s.script},
                    {"tasks", s.tasks},
                    {"join_script", s.joinScript},
                    {"parts", PartsJson(s.parts)}});
  j["submissions"] = subs;
  return j.dump(2) + "\n";
}

// Reports a bad folder, a missing job.json and broken content as UsageError. Missing keys and
// wrong types surface as json exceptions and are turned into one message at the end, while the
// format error passes that catch unchanged.
Job ReadJob(const std::string& given) {
  std::error_code ec;
  const fs::path dir = fs::absolute(given, ec);
  if (!fs::is_directory(dir, ec))
    throw UsageError("'" + given + "' is not a folder: give the job folder `ovalith farm submit` " +
                     "printed");
  const fs::path file = dir / "job.json";
  std::ifstream f(file);
  if (!f)
    throw UsageError("'" + given + "' is not a farm job folder (it holds no job.json): give the " +
                     "folder `ovalith farm submit` printed");
  Job job;
  try {
    const json j = json::parse(f);
    if (j.value("format", std::string()) != kFormat)
      throw UsageError("'" + file.string() + "' is not a farm job of this version of ovalith");
    job.dir = fs::weakly_canonical(dir).string();
    // Any kind other than "clip" is read as a sequence.
    job.kind = j.at("kind").get<std::string>() == "clip" ? JobKind::Clip : JobKind::Sequence;
    job.command = j.at("command").get<std::string>();
    job.workdir = j.at("workdir").get<std::string>();
    job.in = j.at("in").get<std::string>();
    job.out = j.at("out").get<std::string>();
    job.options = j.at("options").get<std::vector<std::string>>();
    job.first = j.at("first").get<long long>();
    job.last = j.at("last").get<long long>();
    job.trimmed = j.at("trimmed").get<bool>();
    job.force = j.at("force").get<bool>();
    job.sbatch = j.at("sbatch").get<std::vector<std::string>>();
    job.parts = PartsOf(j.at("parts"));
    for (const json& s : j.at("submissions"))
      job.submissions.push_back({s.at("job").get<std::string>(), s.at("join").get<std::string>(),
                                 s.at("script").get<std::string>(),
                                 s.at("tasks").get<std::string>(),
                                 s.at("join_script").get<std::string>(), PartsOf(s.at("parts"))});
  } catch (const json::exception& e) {
    throw UsageError("'" + file.string() + "' is not a readable farm job: " + e.what());
  }
  return job;
}

void WriteJob(const Job& job) {
  const std::string text = JobText(job);
  WriteFileAtomically(job.Path("job.json"), text.data(), text.size(), true);
}

// Fills in sub as it goes: file names, then the array's id, then for a clip the join's script and
// id. Saving them to job.json is left to the caller. The number goes into the file names, so each
// submission needs its own or it would write over an earlier one's scripts.
void SubmitParts(Job& job, Submission& sub, int number) {
  const std::string n = std::to_string(number);
  sub.script = "submit-" + n + ".sh";
  sub.tasks = "tasks-" + n + ".txt";
  std::string tasks;
  // One line per task, such as "0 1-3", followed by the segment's name if there is one.
  for (size_t i = 0; i < sub.parts.size(); ++i)
    tasks += std::to_string(i) + " " + std::to_string(sub.parts[i].first) + "-" +
             std::to_string(sub.parts[i].last) +
             (sub.parts[i].segment.empty() ? "" : " " + sub.parts[i].segment) + "\n";
  WriteFileAtomically(job.Path(sub.tasks), tasks.data(), tasks.size(), true);
  const std::string script = ArrayScript(job, sub, number);
  WriteFileAtomically(job.Path(sub.script), script.data(), script.size(), true);
  // Adds the execute bits for owner and group and leaves the other permissions as they are.
  fs::permissions(job.Path(sub.script), fs::perms::owner_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  const std::vector<std::string> options = ArrayOptions(job, sub);
  sub.job = Submit(options, job.Path(sub.script));
  if (job.kind != JobKind::Clip) return;
  sub.joinScript = "join-" + n + ".sh";
  // The join depends on the array's id, so its script can be written only after the array was
  // submitted.
  const std::string join = JoinScript(job, number, sub.job);
  WriteFileAtomically(job.Path(sub.joinScript), join.data(), join.size(), true);
  fs::permissions(job.Path(sub.joinScript), fs::perms::owner_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  try {
    sub.join = Submit(JoinOptions(job, sub.job), job.Path(sub.joinScript));
  } catch (const RunError&) {
    // The array without its join would render segments nobody joins.
    try {
      // A failed cancel is swallowed, so the bare throw below passes on the reason the join was
      // refused.
      Cancel(sub.job);
    } catch (const RunError&) {
    }
    throw;
  }
}

// ---- status -----------------------------------------------------------------------------

namespace {

// Done is decided from files alone; OfSlurm does not return it.
enum class State { Done, Running, Queued, Failed, Missing };

// Compares whole state names, so an empty or unfamiliar one falls through to Missing, which
// Inspect counts as work to render.
State OfSlurm(const std::string& s) {
  if (s == "RUNNING" || s == "COMPLETING" || s == "CONFIGURING" || s == "STAGE_OUT" ||
      s == "SIGNALING" || s == "RESIZING")
    return State::Running;
  if (s == "PENDING" || s == "REQUEUED" || s == "REQUEUE_HOLD" || s == "REQUEUE_FED" ||
      s == "SUSPENDED" || s == "STOPPED" || s == "RESV_DEL_HOLD")
    return State::Queued;
  if (s == "FAILED" || s == "CANCELLED" || s == "TIMEOUT" || s == "NODE_FAIL" ||
      s == "OUT_OF_MEMORY" || s == "PREEMPTED" || s == "BOOT_FAIL" || s == "DEADLINE" ||
      s == "REVOKED" || s == "SPECIAL_EXIT")
    return State::Failed;
  return State::Missing;  // COMPLETED without the frames, or unknown
}

}  // namespace

// Counts every frame of the job's parts in exactly one state and collects in toRender what has
// neither finished nor is waiting or running.
Progress Inspect(const Job& job) {
  Progress p;
  std::vector<std::string> ids;
  for (const Submission& s : job.submissions) {
    if (!s.job.empty()) ids.push_back(s.job);
    if (!s.join.empty()) ids.push_back(s.join);
  }
  TaskStates states;
  try {
    states = QueryStates(ids, &p.accounting);
  } catch (const RunError&) {
    // Without Slurm's clients the files alone tell what is done.
  }
  // An unknown job or task gives an empty text. The join is not an array, so its state is looked
  // up under an empty task name.
  const auto stateOf = [&](const std::string& jobId, const std::string& task) -> std::string {
    const auto j = states.find(jobId);
    if (j == states.end()) return "";
    const auto t = j->second.find(task);
    return t == j->second.end() ? "" : t->second;
  };
  // The latest submission that covers a frame speaks for it.
  const auto slurmOf = [&](long long frame) {
    // Task numbers start at 0 in each submission, so the frame is looked up by range in that
    // submission's own parts. Going from newest to oldest, the first match decides: a frame that
    // failed in submission 1 and is pending in submission 2 counts as queued.
    for (auto s = job.submissions.rbegin(); s != job.submissions.rend(); ++s)
      for (size_t i = 0; i < s->parts.size(); ++i)
        if (frame >= s->parts[i].first && frame <= s->parts[i].last)
          return OfSlurm(stateOf(s->job, std::to_string(i)));
    return State::Missing;
  };
  if (!job.submissions.empty() && !job.submissions.back().join.empty())
    p.joinState = stateOf(job.submissions.back().join, "");

  std::error_code ec;
  // OUT alone is not enough: while the segments folder exists, the clip does not count as joined.
  if (job.kind == JobKind::Clip) {
    // OUT appears once the join is complete; the join then removes the segments.
    p.joined = fs::exists(job.out, ec) && !fs::exists(job.Path("segments"), ec);
  }
  const FramePattern out(job.out);
  const std::string preset = job.Path("preset.json");
  for (const Part& part : job.parts) {
    bool partDone = false;
    // Once joined the segments are gone, so p.joined has to stand in for the test of each segment
    // file.
    if (job.kind == JobKind::Clip) partDone = p.joined || fs::exists(job.Path(part.segment), ec);
    // A clip's segment is rendered again whole; a sequence only where frames are missing.
    bool needed = false;
    // A last below first marks a run with no frames in it yet.
    Part run{0, -1, part.segment};
    // Closes the current stretch of frames to render. With frames 3, 4 and 7 missing from a part
    // 1-8, frame 5 closes 3-4 and frame 8 closes 7-7. For a clip nothing is pushed here.
    const auto endRun = [&] {
      if (job.kind == JobKind::Sequence && run.last >= run.first) p.toRender.push_back(run);
      run = {0, -1, part.segment};
    };
    for (long long f = part.first; f <= part.last; ++f) {
      State st = State::Missing;
      if (job.kind == JobKind::Clip ? partDone
                                    : UpToDate(out.Path(f), FramePattern(job.in).Path(f), preset))
        st = State::Done;
      else
        st = slurmOf(f);
      switch (st) {
        case State::Done:
          ++p.done;
          break;
        case State::Running:
          ++p.running;
          break;
        case State::Queued:
          ++p.queued;
          break;
        case State::Failed:
          ++p.failed;
          break;
        case State::Missing:
          ++p.missing;
          break;
      }
      // Queued and running frames end a run just as finished ones do, so work Slurm still holds is
      // not listed for a second render.
      if (st == State::Failed || st == State::Missing) {
        needed = true;
        if (run.last < run.first) run.first = f;
        run.last = f;
      } else {
        endRun();
      }
    }
    // A run that reaches the part's last frame has no later frame to close it.
    endRun();
    // One failed or missing frame is enough to list the clip's part again, once and with its full
    // range, under the same segment name.
    if (needed && job.kind == JobKind::Clip) p.toRender.push_back(part);
  }
  return p;
}

}  // namespace ovalith::farm
