#include "cli/Interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "headless/AtomicFile.h"

namespace ovalith {

void ExitOnInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    headless::AbandonTemporaries();
    const char* text = sig == SIGINT ? "\novalith: interrupted; unfinished outputs removed\n"
                                     : "\novalith: terminated; unfinished outputs removed\n";
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
    ::_exit(128 + sig);
  }).detach();
}

}  // namespace ovalith
