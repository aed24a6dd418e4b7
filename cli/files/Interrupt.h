// The command's answer to SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE. By default, at the first
// one, whatever the command is doing (rendering, or stuck inside a codec's read), every temporary
// output is removed and the process exits with 128 + the signal's number (130 SIGINT, 143
// SIGTERM, 129 SIGHUP, 131 SIGQUIT, 141 SIGPIPE). Outputs already renamed into place are complete
// files and stay. A signal the command was started with ignored (nohup, a background job of a
// script) stays ignored.
//
// SIGPIPE comes from a write to a pipe nobody reads any more (`ovalith render ... 2>&1 | head -1`):
// the command stops as a program killed by it would, but through the same clean exit, so the
// render in flight leaves no temporary. The write itself returns EPIPE.
//
// A command that can stop on its own (the preview server) holds a StopOnInterrupt: while it
// lives, the first signal calls its function instead, and only a second one exits as above.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT are blocked in every thread the command starts and taken by
// one of its own with sigwait; that thread, and the handler (which runs only on a thread a library
// started before main), write the signal's number to a pipe, which a watcher thread reads and acts
// on. SIGPIPE is the exception: the kernel sends it to the thread that wrote, and keeps it pending
// there for good when that thread blocks it, so it is never blocked and its handler runs on the
// writer. ExitOnInterrupt() installs all this, once, at the start of main(), before any other
// thread of ours exists.
#pragma once

#include <functional>

namespace ovalith {

void ExitOnInterrupt();

// The exit code of a command that ended with CODE. When a signal has arrived that the watcher
// is about to act on, this waits for the exit it makes (128 + the signal) instead, so that a
// signal that lands as the command finishes (a closed pipe on its last line) is not lost.
int ExitCode(int code);

class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(std::function<void()> stop);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
};

}  // namespace ovalith
