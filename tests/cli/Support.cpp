/*
 * Runs a program as a child process for the tests and collects its exit status and output, and
 * gives each test a scratch folder. Start and StartOn both go through Spawn, which forks and execs
 * with output sent to files in the working folder or to given descriptors; Wait reaps the child,
 * then reads and deletes those files. Since the file names are fixed, one folder serves one
 * running command at a time, and each Started is waited for once.
 */
#include "Support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_THREAD__)
// OpenImageIO's thread pool synchronises through code not built with ThreadSanitizer, which
// then reports its queue operations as races.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libOpenImageIO_Util.so\nrace:libOpenImageIO_Util.so\n";
}
#endif

namespace clitest {
namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

Started Spawn(const std::vector<std::string>& args, const fs::path& dir,
              const std::vector<std::string>& env, const std::string& program, int outFd,
              int errFd) {
  const fs::path outFile = dir / ".stdout", errFile = dir / ".stderr";
  // Everything the child needs is built before fork: it only redirects and execs.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  // These pointers borrow the caller's strings, which outlive the call; the forked child has its
  // own copy of that memory until execve replaces it.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened before chdir, so a relative folder still resolves against the test runner's working
    // directory.
    const int out = outFd >= 0 ? outFd : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = errFd >= 0 ? errFd : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // The command starts as from a shell, whatever this test runner blocks or ignores: an
    // ignored signal would stay ignored across exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test runner, which would otherwise run or be flushed twice.
    _exit(127);
  }
  return {pid, dir};
}

}  // namespace

Result Run(const std::vector<std::string>& args, const fs::path& dir,
           const std::vector<std::string>& env) {
  Started s = Start(args, dir, env);
  return Wait(s);
}

Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const fs::path& dir, const std::vector<std::string>& env) {
  return Wait(Start(args, dir, env, program));
}

Started Start(const std::vector<std::string>& args, const fs::path& dir,
              const std::vector<std::string>& env, const std::string& program) {
  return Spawn(args, dir, env, program, -1, -1);
}

Started StartOn(const std::vector<std::string>& args, const fs::path& dir, int outFd, int errFd) {
  return Spawn(args, dir, {}, OVALITH_COMMAND, outFd, errFd);
}

Result Wait(const Started& s) {
  const fs::path outFile = s.dir / ".stdout", errFile = s.dir / ".stderr";
  Result r;
  int status = 0;
  waitpid(s.pid, &status, 0);
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // Death by SIGINT (2) gives code 130 and signal 2; a command that catches it and exits with 130
  // gives the same code but signal 0, so only the signal field tells them apart.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + r.signal;
  r.out = Slurp(outFile);
  r.err = Slurp(errFile);
  // Removed so that Files() lists only what the command left. After StartOn a redirected stream
  // has no file here: its text is empty and the removal does nothing.
  fs::remove(outFile);
  fs::remove(errFile);
  return r;
}

std::string Describe(const Result& r) {
  return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

void CliTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have slashes in their names, which would make nested folders.
  std::replace(name.begin(), name.end(), '/', '_');
  dir_ = fs::path(CLI_TEST_SCRATCH) / name;
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void CliTest::TearDown() {
  // A failed test keeps its folder for inspection until SetUp clears it on the next run.
  if (!HasFailure()) fs::remove_all(dir_);
}

std::vector<std::string> CliTest::Files() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, fs::file_time_type> CliTest::Times(const std::string& prefix) const {
  std::map<std::string, fs::file_time_type> times;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    // Matches at the start of the name only: "g." takes g.1.png and g.mkv, not f.1.png.
    if (name.rfind(prefix, 0) == 0) times[name] = fs::last_write_time(e.path());
  }
  return times;
}

}  // namespace clitest
