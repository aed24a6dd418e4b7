#include "cli/Interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "headless/AtomicFile.h"

namespace ovalith {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
  const int saved = errno;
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
  headless::AbandonTemporaries();
  const char* text = sig == SIGINT ? "\novalith: interrupted; unfinished outputs removed\n"
                                   : "\novalith: terminated; unfinished outputs removed\n";
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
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
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Blocked here, so in every thread started from now on, and taken by sigwait in one of ours;
  // threads that libraries started before main may still run the handler, which only writes.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(Watch).detach();
  std::thread(Take, signals).detach();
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
