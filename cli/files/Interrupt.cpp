#include "cli/files/Interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "cli/files/AtomicFile.h"

namespace ovalith {
namespace {

int g_pipe[2] = {-1, -1};
// Signals written to the pipe that the watcher has not yet turned into a stop() call; any left
// mean the process is about to exit for one of them. Lock-free, so the handler may count.
std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  g_pending.fetch_add(1);
  const unsigned char c = static_cast<unsigned char>(sig);
  const ssize_t ignored = ::write(g_pipe[1], &c, 1);
  (void)ignored;
  errno = saved;
}

struct Stopper {
  std::mutex mutex;
  std::function<void()> stop;
};

Stopper& TheStopper() {
  static Stopper s;
  return s;
}

[[noreturn]] void RemoveTemporariesAndExit(int sig) {
  AbandonTemporaries();
  // A closed pipe ends the command quietly, as it ends any other program; the reader has gone,
  // and stderr may be that very pipe.
  const char* what = sig == SIGINT    ? "interrupted"
                     : sig == SIGTERM ? "terminated"
                     : sig == SIGHUP  ? "hung up"
                     : sig == SIGQUIT ? "quit"
                                      : nullptr;
  if (what) {
    const std::string text = std::string("\novalith: ") + what + "; unfinished outputs removed\n";
    const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  }
  ::_exit(128 + sig);
}

// Takes the signals, which every thread of ours blocks, and hands them to the watcher.
void Take(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) OnSignal(sig);
  }
}

void Watch() {
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = ::read(g_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    std::function<void()> stop;
    {
      std::lock_guard<std::mutex> lock(TheStopper().mutex);
      stop.swap(TheStopper().stop);  // only the first signal stops; the next one exits
    }
    if (!stop) RemoveTemporariesAndExit(c);
    g_pending.fetch_sub(1);
    stop();
  }
}

}  // namespace

void ExitOnInterrupt() {
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;  // the signals keep their default action
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Blocked here, so in every thread started from now on, and taken by sigwait in one of ours;
  // threads that libraries started before main may still run the handler, which only writes.
  sigset_t taken;
  sigemptyset(&taken);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
    if (sig != SIGPIPE) sigaddset(&taken, sig);
  }
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  std::thread(Watch).detach();
  if (!sigisemptyset(&taken)) std::thread(Take, taken).detach();
}

int ExitCode(int code) {
  // What is still buffered is written now, while a closed pipe can still count.
  std::cout.flush();
  std::fflush(nullptr);
  if (g_pending.load() > 0)
    for (;;) ::pause();  // the watcher exits the process
  return code;
}

StopOnInterrupt::StopOnInterrupt(std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(TheStopper().mutex);
  TheStopper().stop = std::move(stop);
}

StopOnInterrupt::~StopOnInterrupt() {
  std::lock_guard<std::mutex> lock(TheStopper().mutex);
  TheStopper().stop = nullptr;
}

}  // namespace ovalith
