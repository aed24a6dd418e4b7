// The farm's scheduler, reached through Slurm's own clients (sbatch, squeue, sacct, scancel),
// each run directly from the argument list, never through a shell, so no word given to them is
// read twice. Their configuration comes as for any Slurm user (SLURM_CONF, /etc/slurm).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ovalith::farm {

struct ProcessResult {
  bool started = false;  // false: the program is not on PATH (or cannot be run)
  int status = -1;       // exit status, 128 + the signal when killed
  std::string out, err;
};

// Runs ARGV[0] (looked up on PATH) with ARGV, stdin from /dev/null, and collects its output.
ProcessResult RunProcess(const std::vector<std::string>& argv);

// Submits SCRIPT with the options OPTIONS (--array, --dependency, ...) and returns the job id.
// RunError, nothing submitted, when sbatch is missing or refuses (an unreachable controller
// says so on its stderr, which the message carries).
std::string Submit(const std::vector<std::string>& options, const std::string& script);

// The state of each array task of JOBS ("12" -> {"0": "RUNNING", ...}), and of a job that is
// no array under the key "". From accounting (sacct) where the cluster keeps it, else from the
// controller's memory (squeue); a job neither knows is absent. ACCOUNTING tells which one
// answered.
using TaskStates = std::map<std::string, std::map<std::string, std::string>>;
TaskStates QueryStates(const std::vector<std::string>& jobs, bool* accounting = nullptr);

// The most tasks one array job may have on the cluster: its MaxArraySize where the controller
// answers `scontrol show config`, else Slurm's default (1001). ASKED tells which.
inline constexpr long long kDefaultMaxArrayTasks = 1001;
long long MaxArrayTasks(bool* asked = nullptr);

// Cancels a job (RunError on failure).
void Cancel(const std::string& job);

}  // namespace ovalith::farm
