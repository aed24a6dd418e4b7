// The command's answer to SIGINT and SIGTERM: at the first one, whatever the command is doing
// (rendering, or stuck inside a codec's read), every temporary output is removed and the
// process exits with 128 + the signal's number (130 for SIGINT, 143 for SIGTERM). Outputs
// already renamed into place are complete files and stay.
//
// ExitOnInterrupt() must be called before any other thread starts: it blocks both signals in
// the calling thread (every thread started later inherits that) and leaves them to a watcher
// thread of its own.
#pragma once

namespace ovalith {

void ExitOnInterrupt();

}  // namespace ovalith
