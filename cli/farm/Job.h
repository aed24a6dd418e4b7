// A farm job folder: everything the farm's nodes need to render a sequence or a clip in
// parts, and what was submitted of it.
//
//   job.json        the job: IN, OUT, the render options, the frames, the parts and each
//                   submission's Slurm job ids (the one file `farm status` and `resume` read)
//   preset.json     the preset as used (the file given to --preset, byte for byte, so every
//                   key it holds comes along; the module's defaults when none was given)
//   command.txt     the render command, as a shell would take it, FRAMES standing for a part
//   submit-N.sh     the array job of submission N; tasks-N.txt its frames, one task a line
//   join-N.sh       for a clip, the task that joins the segments once the array is done
//   segments/       a clip's segments until they are joined
//   logs/           each task's output
//
// Parts are frame ranges. A sequence's task renders its range with --skip-existing, so a task
// that runs twice renders nothing twice; each frame appears whole or not at all (the render
// writes through a temporary). A clip's task renders its range into a segment of its own,
// which also appears only once complete; the join task stream-copies the segments into OUT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovalith::farm {

enum class JobKind { Sequence, Clip };

struct Part {
  long long first = 0, last = 0;  // frames, inclusive
  std::string segment;            // a clip's segment, relative to the job folder
};

struct Submission {
  std::string job;   // Slurm job id of the array
  std::string join;  // of the join task (clips)
  std::string script, tasks, joinScript;
  std::vector<Part> parts;  // array task I renders parts[I]
};

struct Job {
  std::string dir;  // the job folder, absolute
  JobKind kind = JobKind::Sequence;
  std::string command;               // the ovalith executable, absolute
  std::string workdir;               // where the render runs (the submitting shell's folder)
  std::string in, out;               // absolute
  std::vector<std::string> options;  // render options, --preset pointing into the folder
  long long first = 0, last = 0;
  bool trimmed = false;  // a clip: --frames was given, so the render starts at 0
  bool force = false;
  std::vector<std::string> sbatch;  // --partition, --time and --sbatch-arg, for every submission
  std::vector<Part> parts;          // all parts (a clip's segments, in order)
  std::vector<Submission> submissions;

  long long Frames() const { return last - first + 1; }
  std::string Path(const std::string& rel) const { return dir + "/" + rel; }
};

// FIRST-LAST in parts of CHUNK frames, or in TASKS parts of (nearly) equal length.
std::vector<Part> SplitFrames(long long first, long long last, long long chunk, long long tasks);

// Every value that reaches a job script or sbatch (a path, an option, a frame range) passes
// here: UsageError, naming WHAT, for one holding a control character (a line break, a carriage
// return, a tab, ...), which could end a line of the script or of its comments.
void CheckScriptValue(const std::string& what, const std::string& value);
// An option for sbatch beside the script must be one word that starts with '-': a word that is
// no option would be taken as the script to submit. UsageError otherwise.
void CheckSbatchWord(const std::string& word);
// All of JOB as `farm submit` writes it: every value through CheckScriptValue, absolute paths,
// the frames within the render's range, the parts covering them once in order, each
// submission's files and ids in their form. UsageError naming the field that is not.
void CheckJob(const Job& job);
// The name of a clip's segment for PART.
std::string SegmentName(const Job& job, const Part& part);

// The text of the array script for SUB, and of the join script. Every word taken from outside
// (paths, options, frame ranges) passes CheckScriptValue and is quoted for the shell.
std::string ArrayScript(const Job& job, const Submission& sub, int number);
// AFTER: the array the join waits for ("" for none).
std::string JoinScript(const Job& job, int number, const std::string& after);
// What sbatch is given beside each script: the names, the array, the logs, the folder the
// task starts in, and the job's own --partition, --time and --sbatch-arg.
std::vector<std::string> ArrayOptions(const Job& job, const Submission& sub);
std::vector<std::string> JoinOptions(const Job& job, const std::string& after);
std::string CommandText(const Job& job);
// WORD as one single-quoted shell word.
std::string ShellQuote(const std::string& word);

// job.json as text, and back. ReadJob: UsageError for a folder that is no job folder, for a
// job.json that is not as `farm submit` writes it (CheckJob; a key given twice), and with
// OWNED (a job about to run) for a folder or job.json that is not the user's own or that other
// users can write.
std::string JobText(const Job& job);
Job ReadJob(const std::string& dir, bool owned);
void WriteJob(const Job& job);  // replaces job.json atomically

// Writes SUB's scripts and task list into the folder and submits them: the array, then (for a
// clip) the join depending on it; NUMBER names the files. Each job Slurm takes is recorded in
// job.json at once (SUB appended to the job's submissions, its ids filled in); where that
// record cannot be written, the jobs taken are cancelled and the RunError says so (or, if
// cancelling fails, gives their ids). ACCEPTED tells whether sbatch took anything.
void SubmitParts(Job& job, Submission sub, int number, bool* accepted = nullptr);
// Writes job.json after Slurm took the jobs IDS, recorded in JOB's submissions; as SubmitParts
// does, cancels them when that fails.
void RecordSubmitted(const Job& job, const std::vector<std::string>& ids);

// Frames by what became of them.
struct Progress {
  long long done = 0, running = 0, queued = 0, failed = 0, missing = 0;
  bool joined = false;         // a clip: OUT is complete
  std::string joinState;       // of the last join task, "" when none is known
  bool accounting = false;     // Slurm's accounting answered
  std::vector<Part> toRender;  // the parts neither done nor queued nor running
};
Progress Inspect(const Job& job);

}  // namespace ovalith::farm
