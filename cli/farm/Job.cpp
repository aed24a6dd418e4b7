/*
 * Splits a render into parts, submits them as a Slurm array job and keeps the record of it in
 * job.json. SubmitParts checks the job, writes the task list and script, submits and records the
 * id; a clip then gets a join job that depends on the array. The record is written after each
 * accepted submission, and jobs that cannot be recorded are cancelled. ReadJob takes the record
 * back only if CheckJob finds the names, order and coverage that the submitting side produces.
 * Inspect sets the rendered files against Slurm's states to count frames and find the parts to
 * render again.
 */
#include "cli/farm/Job.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/farm/Folder.h"
#include "cli/farm/Slurm.h"
#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/files/Json.h"
#include "cli/render/Sequence.h"

namespace ovalith::farm {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kFormat = "ovalith farm job 1";
}

// FIRST and LAST are both included. A positive TASKS decides the split and CHUNK is ignored;
// otherwise CHUNK must be at least 1, as it is the loop's step. The segment names are left empty
// here.
std::vector<Part> SplitFrames(long long first, long long last, long long chunk, long long tasks) {
  std::vector<Part> parts;
  const long long n = last - first + 1;
  if (n <= 0) return parts;
  if (tasks > 0) {
    // More tasks than frames would make empty parts, so their number is cut to the frame count.
    tasks = std::min(tasks, n);
    // The first N % TASKS parts take one frame more, so lengths differ by at most one.
    long long at = first;
    for (long long t = 0; t < tasks; ++t) {
      // Frames 1-10 in 3 tasks: 10 / 3 is 3 with 1 left over, so the lengths are 4, 3 and 3 and
      // the parts 1-4, 5-7 and 8-10.
      const long long len = n / tasks + (t < n % tasks ? 1 : 0);
      parts.push_back({at, at + len - 1, ""});
      at += len;
    }
    return parts;
  }
  // The last part takes what remains: 1-10 in chunks of 4 gives 1-4, 5-8 and 9-10.
  for (long long at = first; at <= last; at += chunk)
    parts.push_back({at, std::min(last, at + chunk - 1), ""});
  return parts;
}

// Within single quotes the shell expands nothing, but a single quote cannot be escaped there. Each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty word becomes '' and so still counts as a word.
std::string ShellQuote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace {

// VALUE with its control characters written out, for messages.
std::string Printable(const std::string& value) {
  std::string s;
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters.
    // As unsigned they are left alone, so UTF-8 text stays readable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n')
      s += "\\n";
    else if (c == '\r')
      s += "\\r";
    else if (c == '\t')
      s += "\\t";
    else if (u < 0x20 || u == 0x7f) {
      static const char* hex = "0123456789abcdef";
      s += std::string("\\x") + hex[u >> 4] + hex[u & 15];
    } else {
      s += c;
    }
  }
  return s;
}

}  // namespace

// Quoting alone is not enough for the scripts, because Header also puts words into comment lines:
// a line break there would end the comment and the shell would run what follows. Bytes from 0x80
// up pass.
void CheckScriptValue(const std::string& what, const std::string& value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) continue;
    const std::string name = c == '\n'   ? "a line break"
                             : c == '\r' ? "a carriage return"
                             : c == '\t' ? "a tab"
                             : c == '\0' ? "a NUL byte"
                                         : "a control character";
    throw UsageError(what + " '" + Printable(value) + "' holds " + name +
                     ", which a farm job cannot carry: its scripts take no control characters");
  }
}

void CheckSbatchWord(const std::string& word) {
  CheckScriptValue("the sbatch option", word);
  // The size test comes first so that word[0] is not read from an empty word; it also refuses a
  // lone "-". "--" is refused because it ends the options.
  if (word.size() < 2 || word[0] != '-' || word == "--")
    throw UsageError("--sbatch-arg '" + word +
                     "' is no option of sbatch (sbatch would take it as the script to submit): "
                     "give an option and its value as one word, e.g. --sbatch-arg=--mem=8G");
}

namespace {

// Joins the words into shell text, checking and quoting each one, so script text built from job
// values should go through here.
std::string Words(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) {
    CheckScriptValue("a word of the job script", w);
    s += (s.empty() ? "" : " ") + ShellQuote(w);
  }
  return s;
}

// Gives the words up to and including the user's options; the callers append --frames and what
// follows it.
std::vector<std::string> RenderWords(const Job& job, const std::string& out) {
  std::vector<std::string> w{job.command, "render", job.in, out};
  w.insert(w.end(), job.options.begin(), job.options.end());
  return w;
}

// WHAT goes in unquoted, so callers must pass plain text of their own. The sbatch options appear
// as an ordinary comment, not as #SBATCH lines: they take effect through the command line given to
// Submit. With set -e, a failing cd ends the script before anything is rendered in the wrong
// folder.
std::string Header(const Job& job, const std::string& what,
                   const std::vector<std::string>& sbatch) {
  return "#!/bin/sh\n"
         "# ovalith farm: " +
         what +
         ", written by `ovalith farm submit`; `ovalith farm status`\n"
         "# and `ovalith farm resume` take the job folder. Every word from the command line is\n"
         "# quoted.\n"
         "#   job folder: " +
         Words({job.dir}) + "\n#   submitted as: sbatch " + Words(sbatch) +
         " <this script>\n"
         "set -eu\n"
         "cd " +
         Words({job.workdir}) + "\n";
}

// Only the last part of the path is used: /shots/a1 gives "ovalith-a1".
std::string Name(const Job& job) { return "ovalith-" + fs::path(job.dir).filename().string(); }

}  // namespace

// SUB must have at least one part, since size() - 1 would wrap round on none. Three parts give
// --array=0-2, and these indexes are the ones ArrayScript uses as case labels. Slurm fills in %A
// with the array's job id and %a with the task's index.
std::vector<std::string> ArrayOptions(const Job& job, const Submission& sub) {
  std::vector<std::string> options{
      "--job-name=" + Name(job), "--array=0-" + std::to_string(sub.parts.size() - 1),
      "--output=" + job.Path("logs/task-%A_%a.log"), "--chdir=" + job.workdir};
  options.insert(options.end(), job.sbatch.begin(), job.sbatch.end());
  return options;
}

std::vector<std::string> JoinOptions(const Job& job, const std::string& after) {
  std::vector<std::string> options{"--job-name=" + Name(job) + "-join"};
  // afterok lets the join start once the whole array has succeeded. If a task fails, that can no
  // longer happen, and kill-on-invalid-dep removes the join instead of leaving it pending. An
  // empty AFTER gives a join that waits for nothing.
  if (!after.empty()) {
    options.push_back("--dependency=afterok:" + after);
    options.push_back("--kill-on-invalid-dep=yes");
  }
  options.push_back("--output=" + job.Path("logs/join-%j.log"));
  options.push_back("--chdir=" + job.workdir);
  options.insert(options.end(), job.sbatch.begin(), job.sbatch.end());
  return options;
}

// SEGMENT and FIRST-LAST stand for values that differ from task to task, so this text describes
// the command and is not run as it is.
std::string CommandText(const Job& job) {
  if (job.kind == JobKind::Clip)
    return Words(RenderWords(job, "SEGMENT")) + " --frames FIRST-LAST\n";
  return Words(RenderWords(job, job.out)) + " --frames FIRST-LAST --skip-existing\n";
}

std::string ArrayScript(const Job& job, const Submission& sub, int number) {
  std::ostringstream s;
  s << Header(job, "array job " + std::to_string(number), ArrayOptions(job, sub));
  // Under set -u a plain reference to an unset variable would abort the script; with :- it becomes
  // empty and reaches the *) branch, which explains the failure.
  s << "case \"${SLURM_ARRAY_TASK_ID:-}\" in\n";
  for (size_t i = 0; i < sub.parts.size(); ++i) {
    const Part& p = sub.parts[i];
    // The label is the part's index in the array. Part 0 with frames 1-4 gives 0) frames='1-4',
    // followed for a clip by its segment's full path.
    s << "  " << i
      << ") frames=" << Words({std::to_string(p.first) + "-" + std::to_string(p.last)});
    if (job.kind == JobKind::Clip) s << " segment=" << Words({job.Path(p.segment)});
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
    // $segment and $frames are shell variables set by the case above, so they stand in double
    // quotes and do not go through Words, whose single quotes would stop them from expanding. exec
    // replaces the shell, so the render's exit status becomes the task's.
    s << "exec " << Words({job.command, "render", job.in}) << " \"$segment\"";
    if (!job.options.empty()) s << " " << Words(job.options);
    s << " --frames \"$frames\"\n";
  } else {
    // All tasks of a sequence write to the same OUT pattern, each with its own frames.
    // --skip-existing keeps a task that is run again from repeating finished frames.
    s << "exec " << Words(RenderWords(job, job.out)) << " --frames \"$frames\" --skip-existing\n";
  }
  return s.str();
}

std::string JoinScript(const Job& job, int number, const std::string& after) {
  return Header(job, "join task " + std::to_string(number), JoinOptions(job, after)) + "exec " +
         Words({job.command, "farm", "join", job.dir}) + "\n";
}

// ---- job.json ---------------------------------------------------------------------------

namespace {

json PartsJson(const std::vector<Part>& parts) {
  json a = json::array();
  for (const Part& p : parts) {
    json j{{"first", p.first}, {"last", p.last}};
    // Sequence parts have no segment, so the key is left out; PartsOf turns a missing key back
    // into an empty string.
    if (!p.segment.empty()) j["segment"] = p.segment;
    a.push_back(j);
  }
  return a;
}

// Every key of OBJECT one of KEYS (KEYS[0..required) present), as submit writes them.
void CheckKeys(const json& object, const std::string& where,
               std::initializer_list<const char*> keys, size_t required) {
  if (!object.is_object()) throw UsageError(where + " is not an object");
  // REQUIRED counts from the front of KEYS, so optional keys must be listed last: {"first",
  // "last", "segment"} with 2 makes only the segment optional.
  size_t i = 0;
  for (const char* k : keys) {
    if (i++ < required && !object.contains(k)) throw UsageError(where + " has no \"" + k + "\"");
  }
  for (const auto& item : object.items()) {
    const std::string& key = item.key();
    if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) ==
        keys.end())
      throw UsageError(where + " holds \"" + key + "\", which no farm job has");
  }
}

std::vector<Part> PartsOf(const json& a, const std::string& where) {
  if (!a.is_array()) throw UsageError(where + " is not a list");
  std::vector<Part> parts;
  parts.reserve(a.size());
  for (const json& j : a) {
    CheckKeys(j, "a part of " + where, {"first", "last", "segment"}, 2);
    // A value of the wrong type makes get throw a json::exception, which ReadJob turns into a
    // UsageError naming the file.
    parts.push_back({j.at("first").get<long long>(), j.at("last").get<long long>(),
                     j.value("segment", std::string())});
  }
  return parts;
}

}  // namespace

// The job folder is not stored; ReadJob fills it in from the path it opened. A key added here must
// also go into the lists ReadJob passes to CheckKeys, or the job written could not be read back.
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

namespace {

// 256 << 20 is 268435456 bytes, or 256 MiB.
constexpr size_t kMaxJobText = size_t{256} << 20;
constexpr size_t kMaxSubmissions = 100000;

// DIGITS: a Slurm job id, or "" for none.
bool IsJobId(const std::string& id) {
  // Allows up to 19 digits. The empty string passes as well, so a caller that needs an id must
  // test for that itself.
  return id.size() < 20 && id.find_first_not_of("0123456789") == std::string::npos;
}

void CheckPath(const std::string& what, const std::string& path) {
  CheckScriptValue(what, path);
  if (path.empty() || path[0] != '/')
    throw UsageError(what + " " + Quoted(path) + " is not absolute");
}

// PARTS: in order, none overlapping, each within FIRST-LAST and at most kMaxFrameCount frames.
void CheckParts(const std::vector<Part>& parts, long long first, long long last,
                const std::string& where) {
  // The lowest frame the next part may start at. Gaps are allowed, because a submission may cover
  // just some of the frames: after 1-4 this is 5, so 9-10 passes and 4-6 does not.
  long long after = first;
  for (const Part& p : parts) {
    if (p.first < after || p.last < p.first || p.last > last)
      throw UsageError(where + ": the part " + std::to_string(p.first) + "-" +
                       std::to_string(p.last) + " is out of order or outside the frames " +
                       std::to_string(first) + "-" + std::to_string(last));
    if (p.last - p.first + 1 > kMaxFrameCount)
      throw UsageError(where + ": the part " + std::to_string(p.first) + "-" +
                       std::to_string(p.last) + " is longer than a task renders (" +
                       std::to_string(kMaxFrameCount) + " frames)");
    after = p.last + 1;
  }
}

}  // namespace

// For an OUT ending in .mov, frames 1-48 give "segments/frames-1-48.mov". CheckJob rebuilds this
// name and compares, so a change here makes existing clip jobs unreadable.
std::string SegmentName(const Job& job, const Part& part) {
  return "segments/frames-" + std::to_string(part.first) + "-" + std::to_string(part.last) +
         fs::path(job.out).extension().string();
}

// Runs on a job read from disk and again before each submission. The order matters: the frame
// range is checked before the parts, and the job's parts before the submissions that are looked up
// in them.
void CheckJob(const Job& job) {
  CheckPath("the job folder", job.dir);
  // ArrayOptions and JoinOptions put log paths of the job into --output, where Slurm would replace
  // a % sequence in the folder's name just like their own %A, %a and %j.
  if (job.dir.find('%') != std::string::npos)
    throw UsageError("the job folder " + Quoted(job.dir) +
                     " holds '%', which Slurm reads as a pattern in log names: give --job-dir");
  CheckPath("the ovalith command", job.command);
  CheckPath("the working directory", job.workdir);
  CheckPath("IN", job.in);
  CheckPath("OUT", job.out);
  for (const std::string& o : job.options) CheckScriptValue("the render option", o);
  for (const std::string& w : job.sbatch) CheckSbatchWord(w);
  const bool clip = job.kind == JobKind::Clip;
  if (clip ? FramePattern(job.out).IsSequence()
           : !FramePattern(job.in).IsSequence() || !FramePattern(job.out).IsSequence())
    throw UsageError(clip ? "a clip job's OUT " + Quoted(job.out) + " is a frame-number pattern"
                          : "a sequence job's IN and OUT must both be frame-number patterns");
  if (job.first < 0 || job.last < job.first || job.last > kMaxFrameNumber)
    throw UsageError("the frames " + std::to_string(job.first) + "-" + std::to_string(job.last) +
                     " are outside 0-" + std::to_string(kMaxFrameNumber));
  // Only a sequence is limited as a whole; a clip may be longer, as CheckParts limits each of its
  // parts.
  if (!clip && job.Frames() > kMaxFrameCount)
    throw UsageError("the frames " + std::to_string(job.first) + "-" + std::to_string(job.last) +
                     " are more than a sequence job takes (" + std::to_string(kMaxFrameCount) +
                     ")");
  if (job.parts.empty()) throw UsageError("the job has no parts");
  CheckParts(job.parts, job.first, job.last, "the job's parts");
  for (size_t i = 0; i < job.parts.size(); ++i) {
    const Part& p = job.parts[i];
    // CheckParts permits gaps, so full coverage is tested here: the first part starts at the job's
    // first frame, each later one right after its predecessor, and the final one ends at the job's
    // last frame.
    if ((i == 0 && p.first != job.first) || (i > 0 && p.first != job.parts[i - 1].last + 1) ||
        (i + 1 == job.parts.size() && p.last != job.last))
      throw UsageError("the job's parts do not cover the frames " + std::to_string(job.first) +
                       "-" + std::to_string(job.last) + " once, in order");
    // The name is worked out again and not taken on trust, so an edited job.json cannot point a
    // segment at some other file.
    if (p.segment != (clip ? SegmentName(job, p) : ""))
      throw UsageError("the part " + std::to_string(p.first) + "-" + std::to_string(p.last) +
                       " names the segment " + Quoted(Printable(p.segment)) +
                       ", which is not the one `farm submit` names");
  }
  if (job.submissions.size() > kMaxSubmissions)
    throw UsageError("the job has more submissions than " + std::to_string(kMaxSubmissions));
  for (size_t i = 0; i < job.submissions.size(); ++i) {
    const Submission& s = job.submissions[i];
    const std::string n = std::to_string(i + 1), where = "submission " + n;
    // A submission with no array id is a join submitted alone. It must then have a join id, and no
    // script, task list or parts.
    const bool array = !s.job.empty();
    if (!IsJobId(s.job) || !IsJobId(s.join) || (!array && s.join.empty()))
      throw UsageError(where + ": the job ids '" + Printable(s.job) + "' and '" +
                       Printable(s.join) + "' are not Slurm job ids");
    // File names follow from the position in the list: the second submission must have submit-2.sh
    // and tasks-2.txt. A join script without a join id is valid, since SubmitParts records that
    // state before it submits the join.
    if (s.script != (array ? "submit-" + n + ".sh" : "") ||
        s.tasks != (array ? "tasks-" + n + ".txt" : "") ||
        (!s.joinScript.empty() && (!clip || s.joinScript != "join-" + n + ".sh")) ||
        (!s.join.empty() && s.joinScript.empty()))
      throw UsageError(where + ": its files are not those `farm submit` names");
    // Both sides being equal is the error: an array without parts, or parts without an array.
    if (array == s.parts.empty()) throw UsageError(where + ": its parts do not match its job");
    CheckParts(s.parts, job.first, job.last, where);
    for (const Part& p : s.parts) {
      if (!clip) {
        if (!p.segment.empty()) throw UsageError(where + ": a sequence's part names a segment");
        continue;
      }
      // The binary search relies on the job's parts being in order, as verified above. A clip's
      // submission must reuse whole parts, because its tasks write whole segments.
      const auto at = std::lower_bound(job.parts.begin(), job.parts.end(), p.first,
                                       [](const Part& q, long long f) { return q.first < f; });
      if (at == job.parts.end() || at->first != p.first || at->last != p.last ||
          at->segment != p.segment)
        throw UsageError(where + ": the part " + std::to_string(p.first) + "-" +
                         std::to_string(p.last) + " is no segment of the job");
    }
  }
}

Job ReadJob(const std::string& given, bool owned) {
  std::error_code ec;
  // Links in the given path are resolved first, so Folder::Open, which refuses a link, gets the
  // real folder. On an error the result is an empty path, which Open rejects.
  const fs::path dir = fs::weakly_canonical(fs::absolute(given, ec), ec);
  CheckScriptValue("the job folder", dir.string());
  const Folder folder = Folder::Open(dir.string(), given, owned);
  const std::string file = (dir / "job.json").string();
  if (!folder.Has("job.json"))
    throw UsageError(Quoted(given) + " is not a farm job folder (it holds no job.json): give the " +
                     "folder `ovalith farm submit` printed");
  const std::string text = folder.Read("job.json", kMaxJobText, owned);
  Job job;
  job.dir = dir.string();
  try {
    // A job holds submissions of parts: five levels; a key given twice is refused.
    constexpr int kMaxDepth = 6;
    const json j = ParseJson(text, Quoted(file), kMaxDepth);
    // The format is tested before the keys, so a job written in another format is reported as such
    // and not as having a wrong key.
    if (!j.is_object() || j.value("format", std::string()) != kFormat)
      throw UsageError(Quoted(file) + " is not a farm job of this version of ovalith");
    CheckKeys(j, "the job",
              {"format", "kind", "command", "workdir", "in", "out", "options", "first", "last",
               "trimmed", "force", "sbatch", "parts", "submissions"},
              14);
    const std::string kind = j.at("kind").get<std::string>();
    if (kind != "clip" && kind != "sequence")
      throw UsageError("the kind '" + Printable(kind) + "' is neither a clip nor a sequence");
    job.kind = kind == "clip" ? JobKind::Clip : JobKind::Sequence;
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
    job.parts = PartsOf(j.at("parts"), "the job's parts");
    if (!j.at("submissions").is_array()) throw UsageError("the submissions are not a list");
    for (const json& s : j.at("submissions")) {
      CheckKeys(s, "a submission", {"job", "join", "script", "tasks", "join_script", "parts"}, 6);
      job.submissions.push_back(
          {s.at("job").get<std::string>(), s.at("join").get<std::string>(),
           s.at("script").get<std::string>(), s.at("tasks").get<std::string>(),
           s.at("join_script").get<std::string>(), PartsOf(s.at("parts"), "a submission's parts")});
    }
    // Stays inside the try so that its complaints also get the file's name put in front.
    CheckJob(job);
  } catch (const JsonError& e) {
    throw UsageError(std::string(e.what()) +
                     "; it is not a readable farm job as `ovalith farm submit` writes it");
  } catch (const json::exception& e) {
    throw UsageError(Quoted(file) + " is not a readable farm job: " + e.what());
  } catch (const UsageError& e) {
    const std::string what = e.what();
    // rfind with position 0 matches only at the start. A message that already begins with the
    // file's name passes unchanged, so the name is not given twice.
    if (what.rfind(Quoted(file), 0) == 0) throw;
    throw UsageError(Quoted(file) +
                     " is not a farm job as `ovalith farm submit` writes it: " + what);
  }
  return job;
}

// Replaces job.json as a whole and does not run CheckJob, so the caller must keep the job valid or
// ReadJob will refuse it later.
void WriteJob(const Job& job) {
  Folder::Open(job.dir, job.dir, true).Write("job.json", JobText(job), false, true);
}

namespace {

std::string IdList(const std::vector<std::string>& ids) {
  std::string s;
  for (const std::string& id : ids) s += (s.empty() ? "" : " ") + id;
  return s;
}

// Writes job.json with the jobs Slurm took, IDS; where that fails, cancels them so that nothing
// runs that the folder does not know of.
void Record(const Job& job, Folder& folder, const std::vector<std::string>& ids) {
  std::string failure;
  try {
    folder.Write("job.json", JobText(job), false, true);
    return;
  } catch (const RunError& e) {
    failure = e.what();
  }
  // Collects the ids that could not be cancelled. One failure does not stop the others from being
  // tried, and the message then names just those left for the user to cancel.
  std::vector<std::string> left;
  for (const std::string& id : ids) {
    try {
      Cancel(id);
    } catch (const RunError&) {
      left.push_back(id);
    }
  }
  const std::string took = "Slurm took job " + IdList(ids) + ", ";
  if (left.empty())
    throw RunError(
        failure + "; " + took +
        "which the job folder cannot record, so it was cancelled: once job.json can be written, "
        "`ovalith farm resume " +
        ShellQuote(job.dir) + "` submits what is not rendered");
  throw RunError(failure + "; " + took + "which the job folder cannot record, and cancelling it " +
                 "failed: cancel it with `scancel " + IdList(left) + "`");
}

}  // namespace

// For jobs Slurm has already accepted: IDS are the ones to cancel if the record cannot be written,
// so they should be the new ones and not those of earlier submissions.
void RecordSubmitted(const Job& job, const std::vector<std::string>& ids) {
  Folder folder = Folder::Open(job.dir, job.dir, true);
  Record(job, folder, ids);
}

// NUMBER must be one more than the submissions JOB already holds, because CheckJob ties the file
// names to the position in that list. SUB is a copy; the caller finds the result in
// job.submissions.
void SubmitParts(Job& job, Submission sub, int number, bool* accepted) {
  CheckJob(job);
  if (accepted) *accepted = false;
  Folder folder = Folder::Open(job.dir, job.dir, true);
  const std::string n = std::to_string(number);
  sub.script = "submit-" + n + ".sh";
  sub.tasks = "tasks-" + n + ".txt";
  std::string tasks;
  for (size_t i = 0; i < sub.parts.size(); ++i)
    tasks += std::to_string(i) + " " + std::to_string(sub.parts[i].first) + "-" +
             std::to_string(sub.parts[i].last) +
             (sub.parts[i].segment.empty() ? "" : " " + sub.parts[i].segment) + "\n";
  // One line per task, with its index, frames and any segment, such as "0 1-4
  // segments/frames-1-4.mov". This file and the script must exist before the submission that
  // refers to them.
  folder.Write(sub.tasks, tasks, false, true);
  folder.Write(sub.script, ArrayScript(job, sub, number), true, true);
  const std::vector<std::string> options = ArrayOptions(job, sub);
  // Set before the first record is written, so that job.json names the join script even if the
  // join is never submitted.
  if (job.kind == JobKind::Clip) sub.joinScript = "join-" + n + ".sh";
  std::string id;
  try {
    id = Submit(options, job.Path(sub.script));
  } catch (const RunError& e) {
    // sbatch does not say so when an array is longer than the cluster takes.
    bool asked = false;
    // The cluster's limit is looked up only after a failure, and only for more than one task. If
    // it cannot be learned or is not exceeded, sbatch's own error goes on unchanged.
    const long long max = sub.parts.size() > 1 ? MaxArrayTasks(&asked) : 0;
    if (!asked || static_cast<long long>(sub.parts.size()) <= max) throw;
    throw RunError(std::string(e.what()) + " (" + std::to_string(sub.parts.size()) +
                   " tasks, more than the cluster takes in one array: its MaxArraySize is " +
                   std::to_string(max) + "; give a larger --chunk or fewer --tasks)");
  }
  // Set as soon as Slurm has the array, so the caller can tell an exception before that point from
  // one in the recording or the join.
  if (accepted) *accepted = true;
  sub.job = id;
  job.submissions.push_back(sub);
  // The id is recorded before the join is attempted; if the program dies in between, the folder
  // still knows the running array.
  Record(job, folder, {id});
  if (job.kind != JobKind::Clip) return;
  try {
    folder.Write(sub.joinScript, JoinScript(job, number, id), true, true);
    // sub was copied into the list above, so the join id has to be set on the list's entry to
    // reach job.json.
    job.submissions.back().join = Submit(JoinOptions(job, id), job.Path(sub.joinScript));
  } catch (const RunError& e) {
    // The array without its join would render segments nobody joins.
    std::string cancelled = "; the array job " + id + " was cancelled";
    try {
      Cancel(id);
    } catch (const RunError&) {
      cancelled = "; cancel the array job with `scancel " + id + "`";
    }
    throw RunError(std::string("the join task: ") + e.what() + cancelled);
  }
  // By now both jobs are with Slurm, so a failed write must cancel the two of them.
  Record(job, folder, {id, job.submissions.back().join});
}

// ---- status -----------------------------------------------------------------------------

namespace {

enum class State { Done, Running, Queued, Failed, Missing };

// Inspect lists Failed and Missing for rendering again, so a state name not known here leads to a
// new render and not to endless waiting.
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
  // An empty string stands for no known state, which OfSlurm counts as Missing. Array tasks are
  // looked up by index; the join, which is no array, under the empty task name.
  const auto stateOf = [&](const std::string& jobId, const std::string& task) -> std::string {
    const auto j = states.find(jobId);
    if (j == states.end()) return "";
    const auto t = j->second.find(task);
    return t == j->second.end() ? "" : t->second;
  };
  // The latest submission that covers a frame speaks for it (each one's parts are in order).
  const auto slurmOf = [&](long long frame) {
    for (auto s = job.submissions.rbegin(); s != job.submissions.rend(); ++s) {
      // Finds the first part that starts after the frame; the one before it is the only candidate.
      // With parts 1-4 and 9-10, frame 6 leads to 1-4, which ends too early, so an older
      // submission is asked. A submission with no parts is skipped.
      const auto at = std::upper_bound(s->parts.begin(), s->parts.end(), frame,
                                       [](long long f, const Part& q) { return f < q.first; });
      if (at == s->parts.begin()) continue;
      const auto i = static_cast<size_t>(at - s->parts.begin() - 1);
      if (frame <= s->parts[i].last) return OfSlurm(stateOf(s->job, std::to_string(i)));
    }
    return State::Missing;
  };
  if (!job.submissions.empty() && !job.submissions.back().join.empty())
    p.joinState = stateOf(job.submissions.back().join, "");

  std::error_code ec;
  if (job.kind == JobKind::Clip) {
    // OUT appears once the join is complete; the join then removes the segments.
    p.joined = fs::exists(job.out, ec) && !fs::exists(job.Path("segments"), ec);
  }
  const FramePattern out(job.out), in(job.in);
  const std::string preset = job.Path("preset.json");
  for (const Part& part : job.parts) {
    bool partDone = false;
    // Once joined, the segments are gone, so the joined flag has to count for each part; before
    // that, an existing segment shows that its part is complete.
    if (job.kind == JobKind::Clip) partDone = p.joined || fs::exists(job.Path(part.segment), ec);
    // A clip's segment is rendered again whole; a sequence only where frames are missing.
    Part run{0, -1, part.segment};
    // Saves the current run of frames, if any, and resets it to 0-(-1), where last below first
    // means empty. In a part 1-6 with frames 2, 3 and 5 to render, this yields 2-3 and 5-5.
    const auto endRun = [&] {
      if (job.kind == JobKind::Sequence && run.last >= run.first) p.toRender.push_back(run);
      run = {0, -1, part.segment};
    };
    const auto count = [&](State st, long long frames) {
      switch (st) {
        case State::Done:
          p.done += frames;
          break;
        case State::Running:
          p.running += frames;
          break;
        case State::Queued:
          p.queued += frames;
          break;
        case State::Failed:
          p.failed += frames;
          break;
        case State::Missing:
          p.missing += frames;
          break;
      }
    };
    if (job.kind == JobKind::Clip) {
      // A segment is rendered whole by one task: its frames share one state.
      const State st = partDone ? State::Done : slurmOf(part.first);
      count(st, part.last - part.first + 1);
      if (st == State::Failed || st == State::Missing) p.toRender.push_back(part);
      continue;
    }
    for (long long f = part.first; f <= part.last; ++f) {
      // The files decide first: Slurm is consulted only for a frame whose output is not up to
      // date, so a frame from a task that later failed still counts as done.
      const State st = UpToDate(out.Path(f), in.Path(f), preset) ? State::Done : slurmOf(f);
      count(st, 1);
      if (st == State::Failed || st == State::Missing) {
        if (run.last < run.first) run.first = f;
        run.last = f;
      } else {
        endRun();
      }
    }
    // Saves a run that reaches the end of the part. Runs therefore do not cross from one part into
    // the next, which keeps them within the length the job was split into.
    endRun();
  }
  return p;
}

}  // namespace ovalith::farm
