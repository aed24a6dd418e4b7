// The command's answer to SIGINT and SIGTERM. By default, at the first one, whatever the
// command is doing (rendering, or stuck inside a codec's read), every temporary output is
// removed and the process exits with 128 + the signal's number (130 for SIGINT, 143 for
// SIGTERM). Outputs already renamed into place are complete files and stay.
//
// A command that can stop on its own (the preview server) holds a StopOnInterrupt: while it
// lives, the first signal calls its function instead, and only a second one exits as above.
//
// The signals are blocked in every thread the command starts and taken by one of its own with
// sigwait; that thread, and the handler (which runs only on a thread a library started before
// main), write the signal's number to a pipe, which a watcher thread reads and acts on. ExitOnInterrupt()
// installs both, once, at the start of main(), before any other thread of ours exists.
#pragma once

#include <functional>

namespace ovalith {

void ExitOnInterrupt();

class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(std::function<void()> stop);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
};

}  // namespace ovalith
