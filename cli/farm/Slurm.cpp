/*
 * Runs Slurm's command-line tools as child processes and turns their text output into job ids,
 * task states and an array limit. Every call goes through one runner, which gathers exit status,
 * output and error text, and each caller decides whether a tool that cannot start or exits nonzero
 * is an error or just means no answer. State queries ask two tools in turn and parse both into the
 * same map, so the order of the calls decides which answer stands. Nothing is kept between calls.
 */
#include "cli/farm/Slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "cli/files/Errors.h"

extern char** environ;

namespace ovalith::farm {

// A program that cannot be spawned is not an exception here: the result comes back with started
// unset, and only a failing pipe throws. ARGV must hold at least the program name, which is looked
// up on PATH.
ProcessResult RunProcess(const std::vector<std::string>& argv) {
  ProcessResult r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw RunError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw RunError(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A tool that reads its input gets end of file at once instead of waiting on the user's
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  r.started = true;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  // Both pipes are drained together, since a child blocked on a full error pipe would never finish
  // its output. End of file arrives only because the parent closed its own write ends above.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the closed pipe stays in the array without being
        // reported again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported the way a shell does: signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Missing(const std::string& tool) {
  return tool +
         " is not on PATH: run this on a machine that submits to the Slurm cluster (Debian: "
         "slurm-client), or use --dry-run to see the script";
}

}  // namespace

std::string Submit(const std::vector<std::string>& options, const std::string& script) {
  std::vector<std::string> argv{"sbatch", "--parsable"};
  argv.insert(argv.end(), options.begin(), options.end());
  // The script goes last because sbatch hands any words after it to the script as arguments.
  argv.push_back(script);
  const ProcessResult r = RunProcess(argv);
  if (!r.started) throw RunError(Missing("sbatch"));
  if (r.status != 0)
    throw RunError("sbatch did not take the job (exit " + std::to_string(r.status) +
                   "): " + Trim(r.err.empty() ? r.out : r.err) + "; nothing was submitted");
  // "12" or "12;cluster"
  std::string id = Trim(r.out);
  // Only the last line counts, so "note\n12;cluster" becomes "12;cluster" and then "12".
  if (const size_t nl = id.rfind('\n'); nl != std::string::npos) id = id.substr(nl + 1);
  id = id.substr(0, id.find(';'));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
    throw RunError("sbatch gave no job id (it said: '" + Trim(r.out + r.err) + "')");
  return id;
}

namespace {

// "12_3|COMPLETED", "12_[4-6]|PENDING", "12|RUNNING", "12.batch|..." into STATES.
void ParseStates(const std::string& text, const std::map<std::string, bool>& wanted,
                 TaskStates& states) {
  // Entries already in STATES are overwritten, so a later call wins over an earlier one for the
  // same task.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    const std::string id = line.substr(0, bar);
    std::string state = Trim(line.substr(bar + 1));
    state = state.substr(0, state.find(' '));         // "CANCELLED by 0"
    if (id.find('.') != std::string::npos) continue;  // job steps
    const size_t us = id.find('_');
    const std::string job = id.substr(0, us);
    if (!wanted.count(job)) continue;
    if (us == std::string::npos) {
      // An id without a task part is stored under the empty task name.
      states[job][""] = state;
      continue;
    }
    std::string task = id.substr(us + 1);
    if (!task.empty() && task.front() == '[') {
      // A pending remainder of the array: "[4-6,9]" or "[4-6%2]".
      task = task.substr(1, task.find_first_of("]%") - 1);
      std::istringstream parts(task);
      for (std::string part; std::getline(parts, part, ',');) {
        const size_t dash = part.find('-');
        try {
          // "4-6" sets tasks 4, 5 and 6, and "9" only itself. A part that is no number is skipped,
          // and the others still count.
          const long a = std::stol(part.substr(0, dash));
          const long b = dash == std::string::npos ? a : std::stol(part.substr(dash + 1));
          for (long t = a; t <= b; ++t) states[job][std::to_string(t)] = state;
        } catch (const std::exception&) {
        }
      }
      continue;
    }
    states[job][task] = state;
  }
}

}  // namespace

TaskStates QueryStates(const std::vector<std::string>& jobs, bool* accounting) {
  TaskStates states;
  if (accounting) *accounting = false;
  if (jobs.empty()) return states;
  std::map<std::string, bool> wanted;
  std::string list;
  for (const std::string& j : jobs) {
    wanted[j] = true;
    list += (list.empty() ? "" : ",") + j;
  }
  const ProcessResult acct =
      RunProcess({"sacct", "--noheader", "--parsable2", "--format=JobID,State", "--jobs=" + list});
  // A zero exit is not enough: an error text with "disabled" or an empty output also counts as no
  // answer from accounting.
  if (acct.started && acct.status == 0 && acct.err.find("disabled") == std::string::npos &&
      !Trim(acct.out).empty()) {
    ParseStates(acct.out, wanted, states);
    if (accounting) *accounting = true;
  }
  // The controller knows the jobs still queued or running (and, for a while, the finished
  // ones) even where accounting lags or is off; it has the last word on those it holds.
  const ProcessResult q = RunProcess(
      {"squeue", "--noheader", "--array", "--states=all", "--format=%i|%T", "--jobs=" + list});
  if (q.started && q.status == 0) ParseStates(q.out, wanted, states);
  // One tool that starts is enough, even if it then fails; the map may then be empty.
  if (!(acct.started || q.started)) throw RunError(Missing("squeue"));
  return states;
}

// ASKED is set only when the number came from the cluster's configuration; every failure yields
// the default instead of an error.
long long MaxArrayTasks(bool* asked) {
  if (asked) *asked = false;
  const ProcessResult r = RunProcess({"scontrol", "show", "config"});
  if (!r.started || r.status != 0) return kDefaultMaxArrayTasks;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("MaxArraySize", 0) != 0) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) break;
    try {
      // stoll skips the blanks after the equals sign, so "MaxArraySize = 1001" gives 1001.
      const long long n = std::stoll(line.substr(eq + 1));
      if (n <= 0) break;
      if (asked) *asked = true;
      return n;
    } catch (const std::exception&) {
      break;
    }
  }
  return kDefaultMaxArrayTasks;
}

// Returns normally only when scancel exited with 0.
void Cancel(const std::string& job) {
  const ProcessResult r = RunProcess({"scancel", job});
  if (!r.started) throw RunError(Missing("scancel"));
  if (r.status != 0) throw RunError("scancel " + job + " failed: " + Trim(r.err));
}

}  // namespace ovalith::farm
